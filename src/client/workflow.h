// The run: banner, the six steps in order, and how the run ends.
#pragma once

namespace brax {

// The ways a run ends normally. Only kDone means the artifacts arrived.
enum class RunEnd {
  kDone,
  kBadManifest,
  kBuildFailed,
  kNoArtifacts,
  kUnpackFailed,
};

// Runs the remote build of the project in the working directory.
RunEnd run_workflow();

// The process exit status for a normal end: 0 for kDone, 1 for the others,
// so scripts can tell a build that produced nothing from one that succeeded.
int exit_status(RunEnd end);

}  // namespace brax

#include "client/workflow.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "client/manifest.h"
#include "client/protocol.h"
#include "common/console.h"
#include "common/out_of_memory.h"
#include "common/settings.h"
#include "common/terminal_text.h"
#include "fun_http_request/settings.h"
#include "fun_zip/archive_writer.h"
#include "fun_zip/packer.h"
#include "fun_zip/unpacker.h"

namespace brax {
namespace {

constexpr const char* kMaxEntriesSetting = "BRAX_MAX_ENTRIES";

// The artifacts' entry limit: the default, or $BRAX_MAX_ENTRIES to raise
// (or lower) it.
ArtifactLimits artifact_limits() {
  ArtifactLimits limits;
  limits.max_entries = count_setting(kMaxEntriesSetting, UINT64_MAX)
                           .value_or(kDefaultMaxEntries);
  limits.setting = kMaxEntriesSetting;
  return limits;
}

// Every setting read once before the run starts, so a value that cannot be
// read stops it at once rather than after the packing and the build.
void check_settings() {
  io_timeout_seconds();
  max_reply_bytes();
  artifact_limits();
}

// Steps 2 and 3 before the submission. The archive is never laid out whole:
// its pieces go straight into the Base64 text of the submission body, each
// entry's compressed data released once written, so the run touches no
// memory for an archive besides its text.
std::string pack_submission(const std::string& project_name) {
  console_write("Step 2: Packing local Project\n");
  Activity activity("packing the project");
  ArchiveWriter archive;
  add_project_files(archive);
  const std::time_t modified = std::time(nullptr);
  return submission_body(
      project_name, archive.archive_size(),
      [&](const ByteSink& sink) { archive.finish(modified, sink); });
}

RunEnd download_and_unpack(const std::string& job_id) {
  console_write("\nStep 5: Downloading build artifacts\n");
  Activity downloading("downloading the artifacts");
  std::optional<Bytes> artifacts = download_artifacts(job_id);
  if (!artifacts) return RunEnd::kNoArtifacts;
  Activity unpacking("unpacking the artifacts");
  if (std::string failure;
      !unpack_artifacts(*artifacts, "target", &failure, artifact_limits())) {
    // Entry names come from the server's archive.
    console_write(
        "Error: Failed to unpack artifacts: " + terminal_safe(failure) + "\n");
    return RunEnd::kUnpackFailed;
  }
  console_write("Step 6: Finished. Artifacts unpacked to /target\n");
  return RunEnd::kDone;
}

}  // namespace

RunEnd run_workflow() {
  check_settings();
  console_write("                BRAX CLIENT                \n");
  console_write("-- Building Application on remote Server --\n");
  console_write("Step 1: Read TOML content\n");
  std::optional<std::string> project_name;
  {
    Activity activity("reading Cargo.toml");
    project_name = read_package_name();
  }
  if (!project_name) return RunEnd::kBadManifest;

  std::string submission = pack_submission(*project_name);
  console_write("Step 3: Submitting job to Server...\n");
  std::string job_id;
  {
    Activity activity("submitting the job");
    job_id = submit_job(std::move(submission));
  }

  console_write("Step 4: Server does compilation...\n");
  {
    Activity activity("following the build");
    if (wait_for_job(job_id) == JobOutcome::kFailed)
      return RunEnd::kBuildFailed;
  }
  return download_and_unpack(job_id);
}

int exit_status(RunEnd end) { return end == RunEnd::kDone ? 0 : 1; }

}  // namespace brax

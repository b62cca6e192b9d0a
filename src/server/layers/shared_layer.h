// A job's use of the shared dependency layer: before a build that starts
// cold, the key of the job's dependency graph (its stub project, the
// toolchain, the target, the profile and every setting the server passes to
// builds) names a layer; a published one is copied into the job's target
// directory, a missing one is first built from the stub project by the
// job's executor, sandboxed like any build, as a build user, offline. The
// job's log says which, naming nobody else. A layer that cannot be had
// fails no job: it then compiles its dependencies itself.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "server/cache/cached_build.h"
#include "server/executors/executor.h"
#include "server/jobs/job_store.h"
#include "server/layers/layer_store.h"

namespace brax::server {

// Bumped whenever what a layer holds, or how it is built, changes.
inline constexpr int kLayerSchema = 1;

// The key of a dependency graph (make_stub_project's `graph`) built with
// `setup`: SHA-256 of everything that decides the compiled crates.
std::string layer_key(const CacheSetup& setup, const std::string& graph);

// What a job took from the layers: the hold on its layer while it builds,
// and the layer's key ("" when it used none).
struct LayerStart {
  std::unique_ptr<LayerLease> lease;
  std::string key;
};

// Fills `entry`/target (empty, the server's) from the layer of `job`'s
// project for `setup`, building the layer first when needed, with lines in
// the job's log. Nothing happens for a project without registry crates.
LayerStart start_from_layer(LayerStore& layers, Executor& executor,
                            const JobRecord& job, JobStore& store,
                            const StopSwitch& stop, const CacheSetup& setup,
                            const std::filesystem::path& entry);

}  // namespace brax::server

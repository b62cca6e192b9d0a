// A job's build in its warm cache: the entry of the job's owner, package and
// target is leased for the build, the uploaded sources get the times that
// keep the entry's compiled output valid, cargo is pointed at the entry, and
// the artifacts are brought from there into the job's own directory before
// the entry goes to the next build.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/cache/build_cache.h"
#include "server/build/build_runner.h"
#include "server/jobs/job_store.h"

namespace brax::server {

// What every build gets besides its command.
struct CacheSetup {
  std::vector<std::string> environment;  // NAME=value: the toolchain's
  std::string cargo_config;  // written into each build's cargo home, or ""
  std::string target;        // the server's target triple; "" for the host
  std::string profile;       // the artifacts come from its output directory
};

// Runs `build` (an executor's build, given the environment to add) for `job`
// in its cache entry, with CARGO_TARGET_DIR and CARGO_HOME of the entry added
// to the setup's environment. After a successful build the artifacts are
// copied from cargo's output directory into the job's target/<profile>, named
// as a local build for the host would name them; a copy that fails makes the
// build fail. Returns what `build` returned. A cache that cannot be prepared
// (its source times not restored) is emptied and the build runs cold, with a
// line in the job's log.
std::optional<BuildResult> build_in_cache(
    const JobRecord& job, JobStore& store, BuildCache& cache,
    const CacheSetup& setup,
    const std::function<std::optional<BuildResult>(
        const std::vector<std::string>& environment)>& build);

}  // namespace brax::server

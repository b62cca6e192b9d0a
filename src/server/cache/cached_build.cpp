#include "server/cache/cached_build.h"

#include <fstream>

#include "server/build/artifacts.h"
#include "server/cache/source_times.h"
#include "server/build/toolchain.h"

namespace brax::server {

std::optional<BuildResult> build_in_cache(
    const JobRecord& job, JobStore& store, BuildCache& cache,
    const CacheSetup& setup,
    const std::function<std::optional<BuildResult>(
        const std::vector<std::string>& environment)>& build) {
  // Without client authentication the owner is empty for every job, and all
  // clients share the caches.
  const std::unique_ptr<CacheLease> lease =
      cache.acquire({job.owner, job.package, setup.target}, job.id);
  std::string error;
  if (lease->warm() &&
      !restore_source_times(job.directory, lease->source_record(), &error)) {
    store.append_log(job.id,
                     "[brax_server] building without the warm cache: " + error,
                     true);
    lease->clear();
  }
  if (!setup.cargo_config.empty()) {
    std::ofstream config(lease->cargo_home() / "config.toml", std::ios::trunc);
    config << setup.cargo_config;
    config.close();
    if (!config)
      return BuildResult{BuildEnd::kNotStarted,
                         "cannot write the cargo configuration in " +
                             lease->cargo_home().string()};
  }

  std::vector<std::string> environment = setup.environment;
  environment.push_back("CARGO_TARGET_DIR=" +
                        lease->target_directory().string());
  environment.push_back("CARGO_HOME=" + lease->cargo_home().string());
  const std::optional<BuildResult> result = build(environment);
  if (result && result->end == BuildEnd::kSucceeded &&
      !copy_artifacts(output_directory(lease->target_directory(), setup.target,
                                       setup.profile),
                      job.directory / "target" / setup.profile, &error))
    return BuildResult{BuildEnd::kFailed, error};
  return result;
}

}  // namespace brax::server

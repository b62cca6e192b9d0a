/*
 * Creates start-up directories, turning any filesystem error into a fatal stop.
 */
#include "server/start_up.h"

#include <system_error>

#include "common/fatal.h"

namespace brax::server {

void make_directories_at_start(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  // Tests `error`, not the return value, which is also false when the directory already exists.
  if (error)
    fatal_stop("Failed to create " + directory.string(), error.message());
}

}  // namespace brax::server

#include "client/workflow.h"

#include "client/manifest.h"
#include "common/console.h"

namespace brax {

RunEnd run_workflow() {
  console_write("                BRAX CLIENT                \n");
  console_write("-- Building Application on remote Server --\n");
  console_write("Step 1: Read TOML content\n");
  std::optional<std::string> project_name = read_package_name();
  if (!project_name) return RunEnd::kBadManifest;
  return RunEnd::kDone;
}

int exit_status(RunEnd end) { return end == RunEnd::kDone ? 0 : 1; }

}  // namespace brax

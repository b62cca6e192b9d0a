#include "client/workflow.h"

#include <optional>
#include <string>

#include "client/manifest.h"
#include "client/protocol.h"
#include "common/console.h"
#include "common/out_of_memory.h"
#include "common/terminal_text.h"
#include "fun_base64/base64.h"
#include "fun_zip/packer.h"
#include "fun_zip/unpacker.h"

namespace brax {
namespace {

// Steps 2 and 3 before the submission: the archive lives only until its
// Base64 text has been written into the submission body.
std::string pack_submission(const std::string& project_name) {
  console_write("Step 2: Packing local Project\n");
  Activity activity("packing the project");
  Bytes archive = pack_project();
  return submission_body(project_name, archive);
}

RunEnd download_and_unpack(const std::string& job_id) {
  console_write("\nStep 5: Downloading build artifacts\n");
  Activity downloading("downloading the artifacts");
  std::optional<std::string> artifact_text = download_artifacts(job_id);
  if (!artifact_text) return RunEnd::kNoArtifacts;
  Bytes artifacts = base64_decode(*artifact_text);
  artifact_text.reset();
  Activity unpacking("unpacking the artifacts");
  if (std::string failure; !unpack_artifacts(artifacts, "target", &failure)) {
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

// The job protocol of the build service: submission, status polling with the
// live build log, and the artifact download.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brax {

enum class JobOutcome { kFinished, kFailed };

// POSTs the project to "/compile", prints the job id line (and a DEBUG block
// when the status is not "200"), returns the job id. Fatal stop without "id".
std::string submit_job(std::string_view project_name,
                       std::string_view archive_text);

// Polls "/status" every 2 seconds, printing the log as it grows, until the
// job has finished or failed; prints the final success or failure lines.
JobOutcome wait_for_job(std::string_view job_id);

// POSTs to "/download" and returns the "zip" field, or nothing after printing
// "Error: No zip found in download response.\n".
std::optional<std::string> download_artifacts(std::string_view job_id);

}  // namespace brax

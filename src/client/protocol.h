// The job protocol of the build service: submission, status polling with the
// live build log, and the artifact download. Every exchange is one POST with a
// JSON body; replies are read with parse_fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/bytes.h"

namespace brax {

enum class JobOutcome { kFinished, kFailed };

// The submission body {"name":"<name>", "zip":"<Base64 of archive>"}, with the
// name JSON-escaped. The Base64 text is written straight into the body, so the
// archive's text exists once, not twice.
std::string submission_body(std::string_view project_name, ByteView archive);

// The poll and download body { "id":"<job id>" }, the id JSON-escaped (the
// bytes of an id without quotes, backslashes or control characters stay as
// they are).
std::string job_id_body(std::string_view job_id);

// POSTs a submission body to "/compile", prints the job id line (and a DEBUG
// block when the status is not "200"), returns the job id. Fatal stop when the
// reply has no "id".
std::string submit_job(std::string submission);

// Polls "/status" every 2 seconds, printing the log as it grows, until the
// job has finished or failed; prints the final success or failure lines.
JobOutcome wait_for_job(std::string_view job_id);

// POSTs to "/download" and returns the "zip" field, or nothing after printing
// "Error: No zip found in download response.\n".
std::optional<std::string> download_artifacts(std::string_view job_id);

// The DEBUG block's form of a header map: {"name": "value", ...} with
// quotes, backslashes and control characters escaped.
std::string print_header_map(
    const std::unordered_map<std::string, std::string>& headers);

// The part of `log` not yet printed when `printed` bytes were printed before,
// starting at a character boundary; empty when the log did not grow.
std::string_view unprinted_log(std::string_view log, std::size_t printed);

}  // namespace brax

// The job protocol of the build service: submission, status polling with the
// live build log, and the artifact download. Every exchange is one POST with a
// JSON body; replies are read with parse_fields. The operations take their
// exchange and their pause as parameters, the real ones by default, so the
// protocol can be run in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/bytes.h"
#include "fun_http_request/http_request.h"

namespace brax {

enum class JobOutcome { kFinished, kFailed };

// One POST of `body` to `path` on the build server (http_request).
using Exchange =
    std::function<HttpResponse(std::string_view path, const HeaderMap& headers,
                               std::string body, BodyProgress progress)>;

// Waits `duration` (pause_for).
using Pause = std::function<void(std::chrono::milliseconds duration)>;

// The wait before each status poll, the first one included: the build has
// had a moment to start before it is first asked about.
inline constexpr std::chrono::milliseconds kPollInterval{2000};

// Sleeps `duration`, resuming after interruptions by signals.
void pause_for(std::chrono::milliseconds duration);

// The submission body {"name":"<name>", "zip":"<Base64 of archive>"}, with the
// name JSON-escaped. The Base64 text is written straight into the body, so the
// archive's text exists once, not twice.
std::string submission_body(std::string_view project_name, ByteView archive);

// Hands an archive to the sink it is given, piece by piece.
using ArchiveSource = std::function<void(const ByteSink& sink)>;

// The same body for an archive of `archive_size` bytes that `write_archive`
// hands over in pieces: the archive need never exist whole, only its text.
std::string submission_body(std::string_view project_name,
                            std::uint64_t archive_size,
                            const ArchiveSource& write_archive);

// The poll and download body { "id":"<job id>" }, the id JSON-escaped (the
// bytes of an id without quotes, backslashes or control characters stay as
// they are).
std::string job_id_body(std::string_view job_id);

// POSTs a submission body to "/compile", prints the job id line (and a DEBUG
// block when the status is not "200"), returns the job id. Fatal stop when the
// reply has no "id". The upload shows its progress on a terminal.
std::string submit_job(std::string submission,
                       const Exchange& exchange = http_request);

// Polls "/status" after every kPollInterval, printing the log as it grows,
// until the job has finished or failed; prints the final success or failure
// lines.
JobOutcome wait_for_job(std::string_view job_id,
                        const Exchange& exchange = http_request,
                        const Pause& pause = pause_for);

// POSTs to "/download" and returns the archive in the "zip" field, Base64
// decoded, or nothing after printing "Error: No zip found in download
// response.\n". A field that is not canonical Base64 stops the process with
// "Failed to decode Base64 data: <error>". The download shows its progress
// on a terminal.
std::optional<Bytes> download_artifacts(
    std::string_view job_id, const Exchange& exchange = http_request);

// The DEBUG block's form of a header map: {"name": "value", ...} with
// quotes, backslashes and control characters escaped.
std::string format_header_map(
    const std::unordered_map<std::string, std::string>& headers);

// The part of `log` not yet printed when `printed` bytes were printed before,
// starting at a character boundary; empty when the log did not grow.
std::string_view unprinted_log(std::string_view log, std::size_t printed);

}  // namespace brax

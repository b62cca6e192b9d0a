// The three exchanges of the build service as functions from a request body to
// a reply: POST /compile queues a job, /status reports its state and log,
// /download hands over its artifacts. Replies are flat JSON objects whose
// values the client can take without unescaping (hex ids, Base64, plain words).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "fun_zip/unpacker.h"
#include "server/http/reply_body.h"
#include "server/jobs/disk_reserve.h"
#include "server/jobs/job_store.h"

namespace brax::server {

struct Reply {
  int status = 200;
  ReplyBody body;      // JSON unless content_type says otherwise
  std::string reason;  // of a refusal, for the server's log line
  // Called on a request thread once the whole reply was written; not when
  // the connection failed first.
  std::function<void()> on_sent;
  std::string content_type = "application/json";
};

// {"error":"<message>"} with the given HTTP status, and `message` as the
// reason.
Reply error_reply(int status, std::string_view message);

// Settles, before a job is queued, what it builds for and with: called with
// the unpacked project and the target of the listener it came through.
using JobPlanner = std::function<JobPlan(const std::filesystem::path& project,
                                         const std::string& target)>;

// Told of a job recorded failed at once, its plan refused (for the
// operator's view).
using RefusedJob = std::function<void(const JobRecord& job)>;

class Routes {
 public:
  // Jobs are unpacked into fresh directories below `jobs_directory` within
  // `limits`, once `reserve` holds room on the file system for what their
  // files take and the store's disk budget and the identity's share of it
  // hold the same; their artifacts come from target/`profile`.
  // Each job is planned by `planner` (none: built for its listener's target
  // with the default toolchain).
  Routes(JobStore& store, DiskReserve& reserve,
         std::filesystem::path jobs_directory, std::string profile,
         ProjectLimits limits, JobPlanner planner = nullptr,
         RefusedJob refused = nullptr);

  // Each exchange takes the body and the identity of the client that sent it
  // (its certificate's subject, or empty without client authentication); a
  // job answers only the identity that submitted it.

  // {"name":..., "zip":"<Base64 ZIP>"} -> 200 {"id":"<32 hex digits>"}.
  // 400 for a body it cannot use (other members than these, or not strings)
  // and 413 for an archive with more than max_entries entries or whose files
  // declare more than max_unpacked bytes (no job is made either way), 429
  // when the client or the server holds its limit of jobs or the client its
  // limit of waiting jobs, 503 when the queue is full, 507 when the disk
  // budget or the file system cannot hold the upload. Each refusal names the
  // limit. A job its plan refuses (a toolchain pin the server cannot meet)
  // is still answered with its id: it ends at once, failed, with the reason
  // in its log. `target` is the listener's.
  Reply compile(const std::string& body, const std::string& identity,
                const std::string& target = "");

  // {"id":...} -> {"status":"queued|running|finished|error","log":"<Base64>"}
  // with the whole log so far. An unknown id or a bad body answers status
  // "error" with a log that says why (404 / 400).
  Reply status(const std::string& body, const std::string& identity);

  // {"id":...} -> 200 {"zip":"<Base64 ZIP>"} of a finished job, its archive
  // streamed from the job's directory (memory per download stays bounded
  // whatever its size), as often as asked until the job expires (its grace
  // after the first download that reached the client whole, or its idle
  // expiry). Otherwise an error without "zip": 404 unknown job or no artifacts,
  // 409 not finished or failed.
  Reply download(const std::string& body, const std::string& identity);

  // {"id":...} -> 200 with the signed provenance record of a finished job
  // (its DSSE envelope, one JSON line), for its owner, as often as asked
  // while the job is kept; the same errors as download otherwise.
  Reply provenance(const std::string& body, const std::string& identity);

 private:
  JobStore& store_;
  DiskReserve& reserve_;
  const std::filesystem::path jobs_directory_;
  const std::string profile_;
  const ProjectLimits limits_;
  const JobPlanner planner_;
  const RefusedJob refused_;
};

}  // namespace brax::server

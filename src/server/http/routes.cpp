#include "server/http/routes.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "common/openssl_error.h"
#include "common/text.h"
#include "fun_base64/base64.h"
#include "fun_zip/unpacker.h"
#include "server/crates/project_manifests.h"
#include "server/digest/sha256.h"
#include "server/http/request_body.h"
#include "server/sandbox/job_files.h"

namespace brax::server {
namespace {

using nlohmann::json;

std::string dump(const json& object) {
  // Client-sent text may hold ill-formed UTF-8; replace it instead of throwing.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// 128 random bits in hex, or nothing when OpenSSL's generator fails (the
// submission fails with a 500; the service goes on).
std::optional<std::string> new_job_id() {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return std::nullopt;
  return hex_encode(random);
}

// The job id of a /status or /download body, or nothing.
std::optional<std::string> read_job_id(const std::string& body) {
  BodyFields fields = read_body_fields(body, {"id"});
  const auto id = fields.values.find("id");
  if (id == fields.values.end()) return std::nullopt;
  return std::move(id->second);
}

Reply ok_reply(std::string body) { return {200, std::move(body), {}, {}}; }

Reply refusal_reply(Refusal refusal, const StoreLimits& limits) {
  switch (refusal) {
    case Refusal::kClientJobs:
      return error_reply(
          429, "You have " + std::to_string(limits.client_jobs) +
                   " jobs whose outcome you have not read, the limit per "
                   "client (--client-jobs); read their status first");
    case Refusal::kClientQueue:
      return error_reply(
          429, "You have " + std::to_string(limits.client_queue) +
                   " jobs waiting, the limit per client (--client-queue); "
                   "try again when one has started");
    case Refusal::kTooManyJobs:
      return error_reply(429, "The server holds its limit of " +
                                  std::to_string(limits.max_jobs) +
                                  " jobs (--max-jobs); try again later");
    case Refusal::kNoDisk:
      return error_reply(507,
                         "The server's disk budget of " +
                             std::to_string(limits.disk_budget) +
                             " bytes (--disk-budget) cannot hold this upload "
                             "beside the jobs it keeps; try again later");
    case Refusal::kClientDisk:
      return error_reply(
          507, "Your jobs hold " + std::to_string(limits.client_disk) +
                   " bytes of the server's disk with this upload "
                   "(--client-disk, the share of one client); "
                   "download or let go of earlier jobs first");
    case Refusal::kStoreFailed:
      return error_reply(500,
                         "The job database failed (see the server's log); "
                         "try again later");
    case Refusal::kQueueFull:
    case Refusal::kNone:
      break;
  }
  return error_reply(503, "The build queue is full (--max-queued " +
                              std::to_string(limits.max_queued) +
                              "); try again later");
}

Reply disk_full_reply(const DiskReserve& reserve) {
  return error_reply(
      507, "The server's disk is full: its state directory keeps " +
               std::to_string(reserve.min_free()) +
               " bytes free (--min-free-disk) besides the uploads it unpacks; "
               "try again later");
}

Reply status_error(int status, const std::string& message) {
  return {status,
          dump({{"status", "error"},
                {"error", message},
                {"log",
                 base64_encode(as_bytes("[brax_server] " + message + "\n"))}}),
          message,
          {}};
}

// Writes the SHA-256 of the uploaded archive into the job's directory (the
// server's own, made just now).
bool keep_upload_digest(const Bytes& archive,
                        const std::filesystem::path& directory) {
  const std::optional<std::string> digest = sha256_hex(archive);
  if (!digest) return false;
  std::ofstream out(upload_digest(directory), std::ios::trunc);
  out << *digest << "\n";
  out.close();
  return static_cast<bool>(out);
}

// The reply refusing a request for what a finished job left (its archive,
// its provenance) when `id` names no such job of `identity`'s, saying
// `when_failed` for a failed build; nothing, with the job in *job, when it
// may have it.
std::optional<Reply> refuse_unfinished(JobStore& store,
                                       const std::optional<std::string>& id,
                                       const std::string& identity,
                                       const std::string& when_failed,
                                       JobRecord* job) {
  if (!id)
    return error_reply(400,
                       "The body needs the string member id, and no other");
  switch (store.check_download(*id, identity, job)) {
    case DownloadCheck::kUnknown:
      return error_reply(404, "Unknown job id");
    case DownloadCheck::kNotFinished:
      return error_reply(409, "The job has not finished yet");
    case DownloadCheck::kFailed:
      return error_reply(409, when_failed);
    case DownloadCheck::kStoreFailed:
      return error_reply(500,
                         "The job database failed (see the server's log); "
                         "try again later");
    case DownloadCheck::kReady:
      break;
  }
  return std::nullopt;
}

}  // namespace

Reply error_reply(int status, std::string_view message) {
  return {status, dump({{"error", message}}), std::string(message), {}};
}

Routes::Routes(JobStore& store, DiskReserve& reserve,
               std::filesystem::path jobs_directory, std::string profile,
               ProjectLimits limits, JobPlanner planner, RefusedJob refused)
    : store_(store),
      reserve_(reserve),
      jobs_directory_(std::move(jobs_directory)),
      profile_(std::move(profile)),
      limits_(limits),
      planner_(std::move(planner)),
      refused_(std::move(refused)) {}

Reply Routes::compile(const std::string& body, const std::string& identity,
                      const std::string& target) {
  const BodyFields request = read_body_fields(body, {"name", "zip"});
  if (request.shape == BodyShape::kNotAnObject)
    return error_reply(400, "The body is not a JSON object");
  const auto zip = request.values.find("zip");
  const auto name = request.values.find("name");
  if (request.shape != BodyShape::kFields || zip == request.values.end() ||
      name == request.values.end())
    return error_reply(400,
                       "The body needs the string members name and zip, and "
                       "no other");
  if (const Refusal refusal = store_.room_for_job(identity);
      refusal != Refusal::kNone)
    return refusal_reply(refusal, store_.limits());
  if (!reserve_.room_for(0)) return disk_full_reply(reserve_);

  std::string decode_error;
  const std::optional<Bytes> archive =
      base64_decode_checked(zip->second, &decode_error);
  if (!archive)
    return error_reply(400,
                       "The zip member is not valid Base64: " + decode_error);
  // The directory's name is unrelated to the id: whoever sees a directory
  // listing learns no job's capability.
  const std::optional<std::string> id = new_job_id();
  const std::optional<std::string> directory_name = new_job_id();
  if (!id || !directory_name)
    return error_reply(500,
                       "Cannot make a job id: " + describe_openssl_error());
  const std::filesystem::path directory = jobs_directory_ / *directory_name;
  std::error_code error;
  if (!std::filesystem::create_directories(directory, error) ||
      !std::filesystem::create_directory(project_directory(directory), error))
    return error_reply(error.value() == ENOSPC ? 507 : 500,
                       "Cannot create the job directory: " +
                           (error ? error.message() : "it exists"));
  // What the files take is held against the free space, the budget and
  // the identity's share of it before any is written; the budget's hold
  // stays until the job is gone, the free space's until the files are on
  // the disk (or removed), where the file system counts them itself.
  std::uint64_t reserved = 0;
  std::uint64_t claimed = 0;
  std::optional<Reply> not_admitted;
  const auto admit = [&](std::uint64_t footprint) {
    if (!reserve_.claim(footprint)) {
      not_admitted = disk_full_reply(reserve_);
      return false;
    }
    claimed = footprint;
    if (const Refusal refusal = store_.reserve_disk(identity, footprint);
        refusal != Refusal::kNone) {
      not_admitted = refusal_reply(refusal, store_.limits());
      return false;
    }
    reserved = footprint;
    return true;
  };
  std::string unpack_error;
  const ProjectUnpack unpacked = unpack_project(
      *archive, project_directory(directory), limits_, &unpack_error, admit);
  Refusal refusal = Refusal::kNone;
  // The provenance statement names the archive the client sent.
  if (unpacked == ProjectUnpack::kDone &&
      !keep_upload_digest(*archive, directory)) {
    remove_directory(directory);
    reserve_.settle(claimed);
    store_.release_disk(identity, reserved);
    return error_reply(
        500, "Cannot record the upload's SHA-256 in the job directory");
  }
  JobPlan plan;
  std::string package;
  if (unpacked == ProjectUnpack::kDone) {
    if (planner_) plan = planner_(project_directory(directory), target);
    plan.target = target;
    // A virtual workspace's client sends no package name: its members name
    // it.
    package = package_label(
        read_project_manifests(project_directory(directory)), name->second);
    refusal = store_.add(*id, directory, identity, package, reserved, plan);
  }
  if (unpacked != ProjectUnpack::kDone || refusal != Refusal::kNone) {
    remove_directory(directory);
    reserve_.settle(claimed);
    store_.release_disk(identity, reserved);
    if (unpacked == ProjectUnpack::kNotAdmitted) return *not_admitted;
    if (unpacked == ProjectUnpack::kTooLarge)
      return error_reply(413, "The zip member " + unpack_error);
    if (unpacked == ProjectUnpack::kNoSpace)
      return error_reply(507,
                         "The server's disk ran out while unpacking the "
                         "zip member: " +
                             unpack_error + "; try again later");
    if (unpacked == ProjectUnpack::kUnreadable)
      return error_reply(400,
                         "The zip member cannot be unpacked: " + unpack_error);
    return refusal_reply(refusal, store_.limits());
  }
  reserve_.settle(claimed);
  if (!plan.refusal.empty()) {
    // Failed before any build: nothing of it is needed.
    remove_directory(directory);
    if (refused_) {
      JobRecord job;
      job.id = *id;
      job.owner = identity;
      job.package = package;
      job.target = plan.target;
      job.toolchain = plan.toolchain;
      job.state = JobState::kFailed;
      job.reason = plan.refusal;
      refused_(job);
    }
  }
  return ok_reply(dump({{"id", *id}}));
}

Reply Routes::status(const std::string& body, const std::string& identity) {
  const std::optional<std::string> id = read_job_id(body);
  if (!id)
    return status_error(400,
                        "The body needs the string member id, and no other");
  JobState state = JobState::kFailed;
  std::shared_ptr<const EncodedLog> log;
  switch (store_.poll_encoded(*id, identity, &state, &log)) {
    case Lookup::kUnknown:
      return status_error(404,
                          "Unknown job id (finished jobs are removed shortly "
                          "after their download or when nobody asks about "
                          "them)");
    case Lookup::kStoreFailed:
      return status_error(500,
                          "The job database failed (see the server's log); "
                          "try again later");
    case Lookup::kFound:
      break;
  }
  // The text dump() gives for {"status": word, "log": Base64} (its members
  // in name order; neither needs escapes), with the log's text shared, not
  // copied: each piece keeps the whole form alive, so the store finds it
  // again while any reply carries it.
  Reply reply = ok_reply("{\"log\":\"");
  for (const auto& piece : log->pieces)
    reply.body.append(std::shared_ptr<const std::string>(log, piece.get()));
  reply.body.append(log->tail + "\",\"status\":\"" +
                    std::string(state_word(state)) + "\"}");
  return reply;
}

Reply Routes::download(const std::string& body, const std::string& identity) {
  const std::optional<std::string> id = read_job_id(body);
  JobRecord job;
  if (std::optional<Reply> refused =
          refuse_unfinished(store_, id, identity,
                            "The build failed; there are no artifacts", &job))
    return std::move(*refused);
  // Packed by the build step in the job's own directory, which no build
  // writes; absent when the build left no artifacts. The directory stays: a
  // download cut off, or a server killed while sending it, is asked for
  // again. The job's expiry removes it.
  auto file = std::make_shared<FileDescriptor>(
      ::open(artifact_archive(job.directory).c_str(),
             O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (file->get() < 0 || ::fstat(file->get(), &status) != 0 ||
      !S_ISREG(status.st_mode))
    file.reset();
  // Either way the client now has all the job has to give.
  Reply reply = file ? ok_reply("{\"zip\":\"")
                     : error_reply(404,
                                   "No artifacts: the build left no "
                                   "executables or libraries in target/" +
                                       profile_);
  if (file) {
    // The text dump() gives for {"zip": Base64}: Base64 needs no escapes.
    reply.body.append_base64_of(std::move(file),
                                static_cast<std::uint64_t>(status.st_size));
    reply.body.append("\"}");
  }
  reply.on_sent = [this, id = *id] { store_.record_download(id); };
  return reply;
}

Reply Routes::provenance(const std::string& body, const std::string& identity) {
  const std::optional<std::string> id = read_job_id(body);
  JobRecord job;
  if (std::optional<Reply> refused = refuse_unfinished(
          store_, id, identity,
          "The build failed; it has no provenance record", &job))
    return std::move(*refused);
  // Written by the server after the build, in the job's own directory.
  Bytes envelope;
  const FileDescriptor file(::open(provenance_envelope(job.directory).c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0 || read_to_end(file.get(), envelope) != 0)
    return error_reply(404,
                       "No provenance record: the build left no artifacts");
  Reply reply = ok_reply(std::string(as_text(envelope)));
  reply.content_type = "application/vnd.in-toto+json";
  return reply;
}

}  // namespace brax::server

// The three routes as functions on a real job store (SQLite in a temporary
// directory): tables of request bodies and the replies they get, the jobs
// directory checked after each, and a job carried from its upload to its
// download by hand in place of a worker.
#include "server/http/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fun_base64/base64.h"
#include "server/sandbox/job_files.h"
#include "support/server/server_fixture.h"
#include "support/temp_dir.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;
using brax::testing::TempDir;
using brax::testing::write_file;
using nlohmann::json;

// 64 << 10 is 65536 bytes, small enough that a test can build a project past the limit in memory.
constexpr std::uint64_t kMaxUnpacked = 64 << 10;

// Everything compile() and the other routes need, on a fresh directory per instance, so tests
// share no jobs. No planner is passed, so compile() queues each job with a default plan.
struct Service {
  // The comma expression runs reserve.restore() before the store is constructed from its path,
  // since the store is given the reserve as well.
  explicit Service(StoreLimits limits = {})
      : reserve(state / "reserve", 4096, 0),
        store((reserve.restore(), state / "jobs.db"), limits, reserve),
        routes(store, reserve, state / "jobs", "release",
               ProjectLimits{kMaxUnpacked, 64}) {}

  // The job directories the routes left.
  std::size_t job_directories() const {
    std::error_code ignored;
    std::size_t count = 0;
    // Before the first job directory is made, the jobs directory does not exist: opening it sets
    // the error code, the loop never starts and the count is 0.
    for (fs::directory_iterator it(state / "jobs", ignored), end;
         !ignored && it != end; it.increment(ignored))
      ++count;
    return count;
  }

  // Declaration order matters: each member is built from the ones above it, and destruction runs
  // in reverse, so the routes and the store go before the directory they use.
  TempDir state;
  DiskReserve reserve;
  JobStore store;
  Routes routes;
};

json fields_of(const Reply& reply) {
  // With exceptions off, ill-formed text gives a discarded value here; the callers' value() then
  // throws, as it does for anything but an object.
  return json::parse(reply.body.text(), nullptr, false);
}

std::string log_of(const Reply& reply) {
  return std::string(
      as_text(base64_decode(fields_of(reply).value("log", ""))));
}

// A /compile body for a project of one file.
std::string project_body(std::uint64_t file_size) {
  TempDir project;
  write_file(project / "Cargo.toml", "[package]\nname = \"demo\"\n");
  // With 65537 bytes this file alone is one past kMaxUnpacked, whatever the manifest adds.
  write_file(project / "big", std::string(file_size, 'x'));
  return testing::compile_body(project.path());
}

std::string id_body(const std::string& id) { return json{{"id", id}}.dump(); }

TEST(RoutesTest, CompileRefusesWhatItCannotUseAndMakesNoJob) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // part of the reply's error
  };
  const Case kCases[] = {
      {"not an object", "[1]", 400, "not a JSON object"},
      {"no zip", R"({"name":"x"})", 400, "name and zip"},
      {"another member", R"({"name":"x","zip":"","more":"y"})", 400,
       "name and zip"},
      {"not Base64", R"({"name":"x","zip":"!!!!"})", 400, "not valid Base64"},
      {"not a ZIP",
       json{{"name", "x"}, {"zip", base64_encode(as_bytes("not a zip"))}}
           .dump(),
       400, "cannot be unpacked"},
      {"past the unpack limit", project_body(kMaxUnpacked + 1), 413,
       "The zip member"},
  };
  // One service serves all cases, so a directory or job left by an earlier case also fails the
  // checks that follow it.
  Service service;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply reply = service.routes.compile(c.body, "alice");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(fields_of(reply).value("error", "").find(c.error),
              std::string::npos)
        << reply.body.text();
    // The first four bodies are refused before compile() creates a directory. The last two fail in
    // unpacking, after it exists, so here the count shows that it was removed again.
    EXPECT_EQ(service.job_directories(), 0u);
  }
  EXPECT_TRUE(service.store.jobs_in_state(JobState::kQueued).empty());
}

TEST(RoutesTest, EachIdentityHoldsItsLimitOfWaitingJobs) {
  StoreLimits limits;
  limits.client_queue = 1;
  Service service(limits);
  const std::string body = project_body(10);
  struct Case {
    const char* identity;
    int status;
  };
  // Nothing takes jobs from the queue in this test, so alice's first job still waits when her
  // second arrives and meets the limit of 1. Bob's is counted apart from hers.
  const Case kCases[] = {{"alice", 200}, {"alice", 429}, {"bob", 200}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.identity);
    const Reply reply = service.routes.compile(body, c.identity);
    EXPECT_EQ(reply.status, c.status) << reply.body.text();
  }
  EXPECT_EQ(service.job_directories(), 2u);
}

TEST(RoutesTest, AJobFromUploadToDownloadAnswersOnlyItsOwner) {
  Service service;
  const Reply compiled = service.routes.compile(project_body(10), "alice");
  ASSERT_EQ(compiled.status, 200) << compiled.body.text();
  const std::string id = fields_of(compiled).value("id", "");
  // An id is 16 random bytes in hex, two digits each.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Accepted and queued like the other job; it fails only when the loop below finishes it as
  // unsuccessful.
  const Reply failed_compile = service.routes.compile(project_body(10), "bob");
  const std::string failing = fields_of(failed_compile).value("id", "");

  struct Case {
    const char* name;
    bool download;  // else status
    std::string body;
    const char* identity;
    int status;
    std::string status_word;  // of a /status reply
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Reply reply = c.download
                              ? service.routes.download(c.body, c.identity)
                              : service.routes.status(c.body, c.identity);
      EXPECT_EQ(reply.status, c.status) << reply.body.text();
      // Download cases leave the word empty, because their replies carry no status member.
      if (!c.status_word.empty()) {
        EXPECT_EQ(fields_of(reply).value("status", ""), c.status_word);
      }
    }
  };
  // Another client's job gets the same 404 as an unknown id, so the reply does not reveal that the
  // job exists. {} parses but lacks id, while {"id":1} is refused by the parser's handler; both
  // end as 400.
  check({
      {"queued", false, id_body(id), "alice", 200, "queued"},
      {"another's job", false, id_body(id), "bob", 404, "error"},
      {"unknown id", false, id_body(std::string(32, '0')), "alice", 404,
       "error"},
      {"a body without id", false, "{}", "alice", 400, "error"},
      {"download before the end", true, id_body(id), "alice", 409, ""},
      {"another's download", true, id_body(id), "bob", 404, ""},
      {"a download body without id", true, R"({"id":1})", "alice", 400, ""},
  });

  // A worker's part, by hand: both jobs run; one leaves an archive.
  for (int i = 0; i < 2; ++i) {
    // The loop does not depend on which job comes first: it compares ids to decide which one gets
    // an archive and succeeds.
    const std::optional<JobRecord> job = service.store.next_job("local");
    ASSERT_TRUE(job.has_value());
    service.store.append_log(job->id, "built\n");
    // The archive is in place before finish() makes the job downloadable; download() sends the
    // file's bytes as they are, so it need not be a real ZIP.
    if (job->id == id) write_file(artifact_archive(job->directory), "PK-zip");
    EXPECT_TRUE(service.store.finish(job->id, job->id == id));
  }
  const Reply finished = service.routes.status(id_body(id), "alice");
  EXPECT_EQ(fields_of(finished).value("status", ""), "finished");
  // Its poll while it waited put its place in the queue first.
  EXPECT_EQ(log_of(finished),
            "[brax_server] queued: 0 jobs ahead of yours, 0 builds running\n"
            "built\n");
  // A failed build is still a successful status request: HTTP 200 with the word error. Only its
  // download is refused, with 409. The repeated download works because building a reply records
  // nothing; that is left to on_sent.
  check({
      {"failed", false, id_body(failing), "bob", 200, "error"},
      {"a failed job's download", true, id_body(failing), "bob", 409, ""},
      {"download", true, id_body(id), "alice", 200, ""},
      {"download again", true, id_body(id), "alice", 200, ""},
  });
  const Reply downloaded = service.routes.download(id_body(id), "alice");
  EXPECT_EQ(as_text(base64_decode(fields_of(downloaded).value("zip", ""))),
            "PK-zip");
  ASSERT_TRUE(downloaded.on_sent);
  // No connection sends the reply here, so the test makes the call that follows a complete send.
  // The callback holds a pointer to the routes and records the download in the store, so it must
  // run while service is alive.
  downloaded.on_sent();
}

}  // namespace
}  // namespace brax::server

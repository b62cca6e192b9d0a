// What the server refuses: bodies it cannot use, bodies over the limit, and
// jobs beyond its queue and store limits. Each refusal is a JSON error with a
// fitting status, and no refused submission leaves a job behind.
#include <gtest/gtest.h>

#include <regex>

#include "support/server/server_fixture.h"
#include "support/server/server_process.h"

namespace brax::server::testing {
namespace {

// Base64 of a ZIP archive with no entries (just the end record).
constexpr const char* kEmptyZip = "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==";

void expect_error_without(const Exchange& reply, int status,
                          const char* absent_member) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_TRUE(reply.is_json_object) << reply.body;
  EXPECT_FALSE(reply.fields.value("error", "").empty()) << reply.body;
  EXPECT_FALSE(reply.fields.contains(absent_member)) << reply.body;
  EXPECT_EQ(reply.content_length, std::to_string(reply.body.size()));
}

TEST(RefusalTest, UnusableSubmissionsAnswer400AndMakeNoJob) {
  struct Case {
    const char* name;
    std::string body;
    const char* error_part;
  };
  const Case kCases[] = {
      {"not JSON", "hello", "not a JSON object"},
      {"cut short", R"({"name":"x", "zip":")", "not a JSON object"},
      {"an array", R"(["x"])", "not a JSON object"},
      {"no zip", R"({"name":"x"})", "name and zip"},
      {"no name", std::string(R"({"zip":")") + kEmptyZip + "\"}",
       "name and zip"},
      {"zip not text", R"({"name":"x", "zip":5})", "name and zip"},
      {"bad Base64", R"({"name":"x", "zip":"QUJD=A=="})", "not valid Base64"},
      {"Base64 with a line break", R"({"name":"x", "zip":"QUJD\nQUJD"})",
       "not valid Base64"},
      {"not a ZIP", R"({"name":"x", "zip":"aGVsbG8gd29ybGQ="})",
       "cannot be unpacked"},
  };
  ServerOptions options;
  options.build_command = shell("true");
  ServerFixture server(options);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Exchange reply = server.post("/compile", c.body);
    expect_error_without(reply, 400, "id");
    EXPECT_NE(reply.fields.value("error", "").find(c.error_part),
              std::string::npos)
        << reply.body;
    EXPECT_TRUE(std::filesystem::is_empty(server.jobs_directory()));
  }
}

TEST(RefusalTest, BadPollAndDownloadBodies) {
  ServerOptions options;
  options.build_command = shell("true");
  ServerFixture server(options);
  for (const std::string body : {"", "{}", R"({"id":7})", "[1]"}) {
    SCOPED_TRACE(body);
    const Exchange polled = server.post("/status", body);
    EXPECT_EQ(polled.status, 400);
    // Still a status reply the client stops at, not one it polls forever.
    EXPECT_EQ(polled.fields.value("status", ""), "error");
    EXPECT_NE(log_of(polled).find("needs the string member id"),
              std::string::npos);
    expect_error_without(server.post("/download", body), 400, "zip");
  }
  expect_error_without(server.post("/elsewhere", "{}"), 404, "zip");
}

TEST(RefusalTest, BodyOverTheLimitAnswers413) {
  ServerOptions options;
  options.build_command = shell("true");
  options.max_body = 1000;
  ServerFixture server(options);
  const std::string body =
      std::string(R"({"name":"x", "zip":")") + std::string(1200, 'A') + "\"}";
  const Exchange reply = server.post("/compile", body);
  expect_error_without(reply, 413, "id");
  EXPECT_NE(reply.fields.value("error", "").find("limit of 1000 bytes"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(server.jobs_directory()));
}

TEST(RefusalTest, ArchiveDeclaringMoreThanTheUnpackLimitAnswers413) {
  ServerOptions options;
  options.build_command = shell("true");
  options.max_unpacked = 3000;
  ServerFixture server(options);
  TempDir project;
  // Highly compressible, so only the declared sizes can tell.
  write_file(project / "data", std::string(2000, 'x'));
  EXPECT_EQ(server.compile(project.path()).status, 200);

  write_file(project / "more", std::string(1001, 'y'));
  const Exchange reply = server.compile(project.path());
  expect_error_without(reply, 413, "id");
  EXPECT_NE(reply.fields.value("error", "").find("limit of 3000 bytes"),
            std::string::npos)
      << reply.body;
}

TEST(RefusalTest, JobsBeyondTheLimitsAreRefused) {
  struct Case {
    const char* name;
    int max_queued;
    int max_jobs;
    int refused_status;
  };
  // One worker runs the first job; the second waits in the queue; the third
  // meets a full queue or a full store.
  const Case kCases[] = {
      {"queue full", 1, 10, 503},
      {"store full", 5, 2, 429},
  };
  TempDir project;
  write_file(project / "Cargo.toml", "[package]\nname = \"demo\"\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.build_command = shell("sleep 60");
    options.workers = 1;
    options.max_queued = c.max_queued;
    options.max_jobs = c.max_jobs;
    ServerFixture server(options);
    const std::string first =
        server.compile(project.path()).fields.value("id", "");
    EXPECT_EQ(server.wait_for(first, "running").fields.value("status", ""),
              "running");
    const Exchange second = server.compile(project.path());
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(
        server.status(second.fields.value("id", "")).fields.value("status", ""),
        "queued");
    expect_error_without(server.compile(project.path()), c.refused_status,
                         "id");
    EXPECT_EQ(std::distance(
                  std::filesystem::directory_iterator(server.jobs_directory()),
                  std::filesystem::directory_iterator()),
              2);
  }
}

// Every refusal has its line in the server's log: the status, what was
// asked and why, and for those refused before a route answered, the peer.
TEST(RefusalTest, EveryRefusalIsLogged) {
  struct Case {
    const char* path;
    std::string body;
    const char* logged;  // where the line starts, after the peer
    const char* line;    // a regular expression for the whole line
  };
  const Case kCases[] = {
      {"/compile", std::string(1500, 'x'), "POST /compile: 413",
       R"(refused 127\.0\.0\.1:[0-9]+: POST /compile: 413 The request body )"
       R"(is larger than the limit of 1024 bytes)"},
      {"/compile", "hello", "POST /compile 400",
       "POST /compile 400: The body is not a JSON object"},
      {"/status", R"({"id":"0123456789abcdef0123456789abcdef"})",
       "POST /status 404", "POST /status 404: Unknown job id.*"},
      {"/elsewhere", "{}", "POST /elsewhere: 404",
       R"(refused 127\.0\.0\.1:[0-9]+: POST /elsewhere: 404 No such )"
       R"(resource.*)"},
  };
  TempDir state;
  ServerProcess server(state.path(),
                       {"--max-body", "1K", "--build-shell", "true"},
                       /*log_requests=*/true);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.logged);
    const Exchange reply = server.post(c.path, c.body, true);
    EXPECT_GE(reply.status, 400) << reply.body;
    // The line may follow the reply; it is waited for.
    const std::string line = server.wait_for_line(c.logged);
    EXPECT_TRUE(std::regex_match(line, std::regex(c.line))) << line;
  }
}

}  // namespace
}  // namespace brax::server::testing

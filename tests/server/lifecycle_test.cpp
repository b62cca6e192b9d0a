// A job's whole life through the real HTTPS server, with shell scripts
// standing in for cargo.
#include <gtest/gtest.h>

#include <regex>

#include "support/server/server_fixture.h"

namespace brax::server::testing {
namespace {

// Entry name and octal UNIX mode of every entry, one per line, as Python's
// zipfile reads them.
std::string list_zip(const std::string& base64_text) {
  // The archive goes through a file because zipfile needs one it can seek in. testzip() reads
  // every entry and checks its CRC, so a damaged archive makes Python exit non-zero with the
  // assertion in listed.err.
  TempDir scratch;
  write_file(scratch / "a.zip", as_text(base64_decode(base64_text)));
  const auto listed = run_process(
      {"python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "assert z.testzip() is None\n"
       "for i in z.infolist(): print(i.filename, oct(i.external_attr >> 16))",
       (scratch / "a.zip").string()});
  // Not fatal: the output is returned either way, and the caller's comparison then fails too.
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  return listed.out;
}

// Every reply is a JSON object sent with Content-Length, never chunked.
void expect_plain_json(const Exchange& reply) {
  // These checks don't end the test, so a caller that goes on to use the reply asserts its status
  // itself.
  EXPECT_TRUE(reply.is_json_object) << reply.body;
  EXPECT_EQ(reply.content_length, std::to_string(reply.body.size()));
  EXPECT_EQ(reply.transfer_encoding, "");
}

// Each test gets its own fixture object, and so a fresh project directory holding the smallest
// crate.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(project_ / "Cargo.toml", "[package]\nname = \"demo\"\n");
    write_file(project_ / "src/main.rs", "fn main() {}\n");
  }
  TempDir project_;
};

TEST_F(LifecycleTest, SuccessfulBuildHandsBackExecutablesAndLibraries) {
  ServerOptions options;
  // The first echo shows that the build runs inside the uploaded project. Of the files left in
  // target/release, app and libdemo.rlib belong in the archive; app.d, the deps directory and the
  // symbolic link must stay out.
  options.build_command = shell(
      "echo compiling $(cat Cargo.toml | head -1); mkdir -p target/release; "
      "printf '#!/bin/sh\\necho hi\\n' > target/release/app; "
      "chmod 750 target/release/app; echo lib > target/release/libdemo.rlib; "
      "chmod 640 target/release/libdemo.rlib; "
      "echo deps > target/release/app.d; mkdir target/release/deps; "
      "ln -s app target/release/link");
  // Must outlast the two downloads below; without a grace the job goes once its first reply is
  // sent whole.
  options.download_grace = std::chrono::seconds(5);
  ServerFixture server(options);

  const Exchange submitted = server.compile(project_.path());
  expect_plain_json(submitted);
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const std::string id = submitted.fields.value("id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;

  const Exchange done = server.wait_for(id, "finished");
  expect_plain_json(done);
  EXPECT_EQ(done.fields.value("status", ""), "finished");
  const std::string log = log_of(done);
  EXPECT_NE(log.find("compiling [package]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("build succeeded"), std::string::npos) << log;

  // Both downloads come before any check of them, since list_zip starts a Python process and its
  // time would count against the grace.
  const Exchange downloaded = server.download(id);
  // A download lost on the way is asked for again within the grace; then
  // the job's record and directory are gone.
  const Exchange retried = server.download(id);
  expect_plain_json(downloaded);
  ASSERT_EQ(downloaded.status, 200) << downloaded.body;
  // Compared whole, so an extra entry fails too. The modes carry the file type: 0o100000 for a
  // regular file plus the 0750 set by the script gives 0o100750. The .intoto.jsonl entry is not
  // the script's work; the server adds it.
  EXPECT_EQ(list_zip(downloaded.fields.value("zip", "")),
            "release/app 0o100750\nrelease/demo.intoto.jsonl 0o100644\n"
            "release/libdemo.rlib 0o100640\n");
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(retried.fields.value("zip", ""),
            downloaded.fields.value("zip", ""));
  EXPECT_TRUE(server.jobs_removed());
  const Exchange again = server.download(id);
  EXPECT_EQ(again.status, 404);
  EXPECT_FALSE(again.fields.contains("zip"));
  const Exchange unknown = server.status(id);
  expect_plain_json(unknown);
  EXPECT_EQ(unknown.fields.value("status", ""), "error");
  EXPECT_NE(log_of(unknown).find("Unknown job id"), std::string::npos);
}

// Each case runs on a server of its own, since the time and log limits are server options.
TEST_F(LifecycleTest, JobsThatEndBadlyReportErrorAndKeepNothing) {
  struct Case {
    const char* name;
    // Empty stands for a build command that cannot be started at all.
    std::string script;
    std::chrono::milliseconds time_limit;
    std::size_t max_log;
    // Each part must occur somewhere in the log; their order is not checked.
    std::vector<std::string> log_parts;
  };
  const Case kCases[] = {
      {"failing build",
       "echo to-stdout; echo to-stderr >&2; exit 3",
       std::chrono::seconds(60),
       1 << 20,
       {"to-stdout\n", "to-stderr\n", "build failed: exit status 3"}},
      {"killed build",
       "echo started; kill -9 $$",
       std::chrono::seconds(60),
       1 << 20,
       // Bubblewrap passes a signal's end on as status 128 + the signal.
       {"started\n", "build failed: exit status 137"}},
      {"over its time",
       "echo waiting; sleep 60",
       std::chrono::milliseconds(1500),
       1 << 20,
       {"waiting\n", "wall-clock limit of 1500 ms reached"}},
      {"log over its limit",
       "head -c 5000 /dev/zero | tr '\\0' x; exit 1",
       std::chrono::seconds(60),
       1000,
       {"log truncated at 1000 bytes", "build failed: exit status 1"}},
      {"missing program",
       "",
       std::chrono::seconds(60),
       1 << 20,
       {"/no/such/program: No such file or directory"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.build_command = c.script.empty()
                                ? std::vector<std::string>{"/no/such/program"}
                                : shell(c.script);
    options.job_timeout = c.time_limit;
    options.max_log = c.max_log;
    ServerFixture server(options);
    const std::string id =
        server.compile(project_.path()).fields.value("id", "");
    const Exchange done = server.wait_for(id, "error");
    EXPECT_EQ(done.fields.value("status", ""), "error");
    const std::string log = log_of(done);
    for (const std::string& part : c.log_parts)
      EXPECT_NE(log.find(part), std::string::npos) << part << " in " << log;
    // The limit applies to what the build prints, and 200 bytes are left for the server's own
    // lines. In the truncation case 5000 bytes are printed against a limit of 1000, so the log
    // must stay under 1200.
    EXPECT_LT(log.size(), c.max_log + 200);
    // Looked at once, without waiting: the directory has to be gone by the time the job reports
    // "error".
    EXPECT_TRUE(std::filesystem::is_empty(server.jobs_directory()));

    const Exchange downloaded = server.download(id);
    expect_plain_json(downloaded);
    // 409 and not 404: the job's record outlives its directory, so the id is still known.
    EXPECT_EQ(downloaded.status, 409);
    EXPECT_FALSE(downloaded.fields.contains("zip"));
  }
}

TEST_F(LifecycleTest, BuildWithoutArtifactsDownloadsAnErrorWithoutZip) {
  ServerOptions options;
  // The script exits with 0, so the job counts as finished; a plain text file is neither an
  // executable nor a library, and only the download reports that.
  options.build_command =
      shell("mkdir -p target/release; echo x > target/release/notes.txt");
  ServerFixture server(options);
  const std::string id = server.compile(project_.path()).fields.value("id", "");
  EXPECT_EQ(server.wait_for(id, "finished").fields.value("status", ""),
            "finished");
  const Exchange downloaded = server.download(id);
  EXPECT_EQ(downloaded.status, 404);
  EXPECT_FALSE(downloaded.fields.contains("zip"));
  EXPECT_NE(downloaded.fields.value("error", "").find("no executables"),
            std::string::npos);
}

TEST_F(LifecycleTest, UnfinishedJobCannotBeDownloaded) {
  ServerOptions options;
  options.build_command = shell("sleep 60");
  ServerFixture server(options);
  const std::string id = server.compile(project_.path()).fields.value("id", "");
  // Waiting for "running" makes sure the download meets a build under way, not a job still in the
  // queue.
  EXPECT_EQ(server.wait_for(id, "running").fields.value("status", ""),
            "running");
  const Exchange downloaded = server.download(id);
  EXPECT_EQ(downloaded.status, 409);
  EXPECT_FALSE(downloaded.fields.contains("zip"));
  // The server's shutdown at the end of the test kills the build.
}

TEST_F(LifecycleTest, JobNobodyPollsIsStoppedAndRemoved) {
  ServerOptions options;
  options.build_command = shell("sleep 60");
  options.idle_timeout = std::chrono::milliseconds(300);
  ServerFixture server(options);
  const std::string id = server.compile(project_.path()).fields.value("id", "");
  // Without this check a refused upload would pass the test, as it leaves the jobs directory empty
  // too.
  ASSERT_FALSE(id.empty());
  // No polls. A running job's directory goes only once its build has ended,
  // so an empty jobs directory well before the minute is up means the build
  // was killed.
  for (int i = 0;
       i < 500 && !std::filesystem::is_empty(server.jobs_directory()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(std::filesystem::is_empty(server.jobs_directory()));
  // Asked only now, because an earlier status request would count as a poll. An unknown id answers
  // "error" as well, so this holds whether or not the record is kept.
  EXPECT_EQ(server.status(id).fields.value("status", ""), "error");
}

}  // namespace
}  // namespace brax::server::testing

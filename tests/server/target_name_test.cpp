// One port, several targets: the server name a client's TLS hello asks for
// (SNI) picks the target its job builds for, a name without a target of its
// own builds for the port's, and a name the certificate does not carry stops
// the server at start.
#include <gtest/gtest.h>

#include "support/server/server_fixture.h"
#include "support/server/server_process.h"

namespace brax::server::testing {
namespace {

constexpr const char* kMuslName = "musl.fleet.test";
constexpr const char* kWasmName = "wasm.fleet.test";
constexpr const char* kMusl = "x86_64-unknown-linux-musl";
constexpr const char* kWasm = "wasm32-unknown-unknown";

// A build that leaves an `app` naming the output directory it is in, for
// the host and for both targets: the artifact that comes back tells which
// target the server built the job for.
const std::string kBuild =
    std::string("for t in ") + kMusl + " " + kWasm +
    "; do mkdir -p target/$t/release; echo $t > target/$t/release/app; done; "
    "mkdir -p target/release; echo host > target/release/app; "
    "chmod 755 target/*/release/app target/release/app";

TEST(TargetNameTest, TheServerNameAskedForPicksTheTarget) {
  TempDir state;
  TempDir project;
  write_file(project / "Cargo.toml", "[package]\nname = \"demo\"\n");
  ServerProcess server(
      state.path(),
      {"--cert-name", kMuslName, "--cert-name", kWasmName, "--target-for-name",
       std::string(kMuslName) + "=" + kMusl, "--target-for-name",
       // Names are matched whatever their case.
       std::string("WASM.fleet.test=") + kWasm, "--build-shell", kBuild});
  struct Case {
    const char* name;
    const char* built_for;  // what the artifact says
    const char* log_line;
  };
  const Case kCases[] = {
      {"localhost", "host", "for the host\n"},
      {kMuslName, kMusl, "for x86_64-unknown-linux-musl\n"},
      {kWasmName, kWasm, "for wasm32-unknown-unknown\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server.reach_as(c.name);
    const std::string id =
        server.compile(project.path()).fields.value("id", "");
    ASSERT_FALSE(id.empty());
    server.reach_as("localhost");
    const Exchange done = server.wait_for(id, "finished");
    ASSERT_EQ(done.fields.value("status", ""), "finished") << log_of(done);
    EXPECT_NE(log_of(done).find(c.log_line), std::string::npos) << log_of(done);
    EXPECT_EQ(artifact_of(server.download(id), "release/app"),
              std::string(c.built_for) + "\n");
  }
}

TEST(TargetNameTest, ANameTheCertificateLacksStopsTheStart) {
  TempDir state;
  const auto started = run_process(
      {BRAX_SERVER_PATH, "--port", "0", "--state-dir", state.path().string(),
       "--build-shell", "true", "--target-for-name",
       std::string("other.fleet.test=") + kMusl});
  EXPECT_EQ(started.exit_status, 1) << started.out << started.err;
  EXPECT_NE(started.err.find("Failed to serve --target-for-name "
                             "other.fleet.test: the server certificate is "
                             "not issued for other.fleet.test"),
            std::string::npos)
      << started.err;
  EXPECT_EQ(started.out.find("listening on"), std::string::npos) << started.out;
}

}  // namespace
}  // namespace brax::server::testing

// The whole road: brax_client.exe packs examples/hello, this server builds it
// with the real cargo, on this machine and as a Slurm job, and the client
// unpacks a binary that runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/server/server_fixture.h"

namespace brax::server::testing {
namespace {

namespace fs = std::filesystem;

// Builds examples/hello with the client through a server with `options`
// (the default cargo build).
void expect_client_builds_hello(const ServerOptions& options) {
  if (!brax::testing::have_program("cargo"))
    GTEST_SKIP() << "cargo is not installed; the whole-system test needs it";
  if (!fs::exists(brax::testing::client_path()))
    GTEST_SKIP() << "brax_client.exe is not built at "
                 << brax::testing::client_path();

  TempDir project;
  const fs::path example = fs::path(BRAX_SOURCE_DIR) / "examples/hello";
  fs::copy(example / "Cargo.toml", project / "Cargo.toml");
  fs::copy(example / "src", project / "src", fs::copy_options::recursive);

  ServerFixture server(options);
  brax::testing::ProcessOptions in_project;
  in_project.working_directory = project.path();
  in_project.environment = {{"BRAX_SERVER_HOST", "localhost"},
                            {"BRAX_SERVER_PORT", std::to_string(server.port())},
                            {"SSL_CERT_FILE", server.ca_file().string()}};
  const auto run = brax::testing::run_client(in_project);
  ASSERT_TRUE(run.exited) << "signal " << run.signal_number << "\n"
                          << run.out << run.err;
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Compiling hello v0.1.0"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[OK] Compilation successful!"), std::string::npos)
      << run.out;

  const auto hello = run_process({(project / "target/release/hello").string()});
  EXPECT_EQ(hello.exit_status, 0) << hello.err;
  EXPECT_EQ(hello.out, "Hello from a binary built by brax_server!\n");
  EXPECT_TRUE(fs::is_empty(server.jobs_directory()));
}

TEST(WholeSystemTest, ClientBuildsHelloThroughTheServer) {
  expect_client_builds_hello(ServerOptions{});
}

TEST(WholeSystemTest, ClientBuildsHelloThroughSlurm) {
  ASSERT_TRUE(std::getenv("SLURM_CONF"))
      << "SLURM_CONF is not set: start scripts/slurm-local.sh";
  ServerOptions options;
  options.executor = "slurm";
  options.slurm_cpus = 1;
  options.slurm_mem = 1u << 30;
  expect_client_builds_hello(options);
}

}  // namespace
}  // namespace brax::server::testing

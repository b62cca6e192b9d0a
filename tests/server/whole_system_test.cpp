// The whole road: brax_client.exe packs an example project, this server
// builds it with the real cargo, on this machine and as a Slurm job, and the
// client unpacks a binary that runs. The second and third builds of a
// project show the warm cache at work.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/server/server_fixture.h"

namespace brax::server::testing {
namespace {

namespace fs = std::filesystem;

// Where Debian's librust-*-dev packages put their crate sources.
const fs::path kDebianCrates = "/usr/share/cargo/registry";

// A fresh copy of examples/`name`: every file with a new modification time,
// as after an upload.
void copy_example(const std::string& name, const TempDir& project) {
  const fs::path example = fs::path(BRAX_SOURCE_DIR) / "examples" / name;
  fs::copy(example / "Cargo.toml", project / "Cargo.toml");
  fs::copy(example / "src", project / "src", fs::copy_options::recursive);
}

// Runs the client in `project` against `server` and checks it succeeded;
// returns what it printed (the build log among it).
std::string build_remotely(const ServerFixture& server,
                           const TempDir& project) {
  brax::testing::ProcessOptions in_project;
  in_project.working_directory = project.path();
  in_project.environment = {{"BRAX_SERVER_HOST", "localhost"},
                            {"BRAX_SERVER_PORT", std::to_string(server.port())},
                            {"SSL_CERT_FILE", server.ca_file().string()}};
  const auto run = brax::testing::run_client(in_project);
  EXPECT_TRUE(run.exited) << "signal " << run.signal_number << "\n"
                          << run.out << run.err;
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[OK] Compilation successful!"), std::string::npos)
      << run.out;
  return run.out;
}

void require_cargo() {
  ASSERT_TRUE(brax::testing::have_program("cargo"))
      << "cargo is not installed: scripts/install-deps.sh installs it";
  ASSERT_TRUE(fs::exists(brax::testing::client_path()))
      << "brax_client.exe is not built at " << brax::testing::client_path();
}

// Builds examples/hello with the client through a server with `options`
// (the default cargo build for the host).
void expect_client_builds_hello(const ServerOptions& options) {
  ASSERT_NO_FATAL_FAILURE(require_cargo());
  TempDir project;
  copy_example("hello", project);
  ServerFixture server(options);
  const std::string out = build_remotely(server, project);
  EXPECT_NE(out.find("Compiling hello v0.1.0"), std::string::npos) << out;

  const auto hello = run_process({(project / "target/release/hello").string()});
  EXPECT_EQ(hello.exit_status, 0) << hello.err;
  EXPECT_EQ(hello.out, "Hello from a binary built by brax_server!\n");
  EXPECT_TRUE(server.jobs_removed());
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

// Dependencies come from Debian's crates; the second build of an unchanged
// project compiles nothing, and a one-line change compiles only the package
// itself, although every upload brings fresh file times.
TEST(WholeSystemTest, RebuildsCompileOnlyWhatChanged) {
  ASSERT_NO_FATAL_FAILURE(require_cargo());
  ASSERT_TRUE(fs::is_directory(kDebianCrates))
      << "scripts/install-deps.sh installs the example's crates";
  ServerOptions options;
  options.crates_dir = kDebianCrates;
  ServerFixture server(options);

  struct Step {
    const char* what;
    const char* top_words;  // the line that differs between the steps
    std::vector<std::string> compiled;
    std::vector<std::string> not_compiled;
    const char* top;  // the report's most frequent words
  };
  const Step kSteps[] = {
      {"first build",
       "const TOP_WORDS: usize = 3;",
       {"Compiling serde_json", "Compiling sha2", "Compiling wordcount"},
       {},
       R"({"count":3,"word":"the"},{"count":2,"word":"and"},)"
       R"({"count":1,"word":"bat"})"},
      {"unchanged",
       "const TOP_WORDS: usize = 3;",
       {},
       {"Compiling"},
       R"({"count":3,"word":"the"},{"count":2,"word":"and"},)"
       R"({"count":1,"word":"bat"})"},
      {"one line changed",
       "const TOP_WORDS: usize = 1;",
       {"Compiling wordcount"},
       {"Compiling serde", "Compiling sha2", "Compiling anyhow"},
       R"({"count":3,"word":"the"})"},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.what);
    TempDir project;
    copy_example("wordcount", project);
    std::string main_rs = brax::testing::read_file(project / "src/main.rs");
    const std::string original = "const TOP_WORDS: usize = 3;";
    ASSERT_NE(main_rs.find(original), std::string::npos);
    main_rs.replace(main_rs.find(original), original.size(), step.top_words);
    write_file(project / "src/main.rs", main_rs);

    const std::string out = build_remotely(server, project);
    for (const std::string& text : step.compiled)
      EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    for (const std::string& text : step.not_compiled)
      EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;

    brax::testing::ProcessOptions with_input;
    with_input.input = "the cat and the hat and the bat\n";
    const auto report = run_process(
        {(project / "target/release/wordcount").string()}, with_input);
    EXPECT_EQ(report.exit_status, 0) << report.err;
    EXPECT_EQ(report.out,
              std::string(R"({"bytes":32,"lines":1,"sha256":")") +
                  "110917a343cc686b5c3ede42bb1778086de1f1bbccdcfff6fa9fd0dc1f"
                  "653e02" +
                  R"(","top":[)" + step.top + R"(],"words":8})" + "\n");
  }
}

}  // namespace
}  // namespace brax::server::testing

// The shared dependency layer with real cargo, real bubblewrap and Debian's
// crates: a second identity's first build compiles no dependency, another
// project of the same graph finds the same layer, another graph does not,
// and a hostile project's build script and procedural macro (each leaving a
// marker that shows they ran) change nothing another identity receives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>

#include "server/digest/sha256.h"
#include "support/certificates.h"
#include "support/process.h"
#include "support/server/server_fixture.h"
#include "support/target_server.h"

namespace brax::server::testing {
namespace {

namespace fs = std::filesystem;
using brax::testing::ClientCertificate;
using brax::testing::read_file;
using brax::testing::run_process;
using brax::testing::TempDir;
using brax::testing::TestPki;
using brax::testing::write_file;

using brax::testing::kDebianCrates;

// A project `name` using hex and itoa from Debian's crates, its lock made by
// cargo itself; `extra` is appended to its manifest.
void write_project(const fs::path& project, const std::string& name,
                   const std::string& hex = "hex = \"0.4\"",
                   const std::string& extra = "") {
  // `extra` lands directly after the [dependencies] entries, so text without a table header adds
  // more dependencies, while a header in it opens a new table.
  write_file(project / "Cargo.toml",
             "[package]\nname = \"" + name +
                 "\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
                 "[dependencies]\n" +
                 hex + "\nitoa = \"1\"\n" + extra);
  // A main.rs that is already there is kept. The hostile project relies on this and writes its own
  // before calling this function.
  if (!fs::exists(project / "src/main.rs"))
    write_file(
        project / "src/main.rs",
        "fn main() {\n  let mut b = itoa::Buffer::new();\n"
        "  println!(\"{} {}\", hex::encode(\"hi\"), b.format(42));\n}\n");
  // Locking comes last because cargo resolves from the finished manifest, and a path dependency
  // named in `extra` must already be on disk.
  const auto locked = brax::testing::lock_against_debian_crates(project);
  // ASSERT returns from this helper alone: the calling test records the failure but carries on.
  ASSERT_EQ(locked.exit_status, 0) << locked.err;
}

ClientCredentials credentials(ClientCertificate who) {
  const TestPki& pki = TestPki::instance();
  return {pki.client_certificate_file(who), pki.client_key_file(who)};
}

struct Build {
  std::string status;
  std::string log;
  std::string binary;  // release/<name>, when it finished
};

// Submits the project as `who`, waits for the job and gathers its outcome. Each call makes its own
// client, so parallel calls share just the fixture and the project directory. The checks here are
// EXPECT because ASSERT cannot be used in a function that returns a value.
Build build_as(const ServerFixture& server, ClientCertificate who,
               const fs::path& project, const std::string& name) {
  ServiceClient client(server.port(), server.ca_file());
  client.present(credentials(who));
  const Exchange submitted = client.compile(project);
  EXPECT_EQ(submitted.status, 200) << submitted.body;
  const std::string id = submitted.fields.value("id", "");
  const Exchange done = client.wait_for(id, "finished");
  Build build{done.fields.value("status", ""), log_of(done), ""};
  // A job that ended any other way has no program to fetch. `binary` then stays empty, and callers
  // assert on `status` before they run it.
  if (build.status == "finished")
    build.binary = artifact_of(client.download(id), "release/" + name);
  return build;
}

// Writes the bytes to a fresh directory, sets the execute bit, without which the file could not be
// started, and returns standard output alone.
std::string run_binary(const std::string& bytes) {
  TempDir directory;
  write_file(directory / "app", bytes);
  fs::permissions(directory / "app", fs::perms::owner_all);
  return run_process({(directory / "app").string()}).out;
}

// SHA-256 of every file below the layer store, by path.
std::map<std::string, std::string> layer_digests(const fs::path& state) {
  std::map<std::string, std::string> digests;
  // This iterator throws if the directory is missing, so call it once a build has filled the
  // store. The keys are full paths, which lets two snapshots of one server be compared entry by
  // entry.
  for (const auto& entry : fs::recursive_directory_iterator(state / "layers"))
    if (entry.is_regular_file())
      digests[entry.path().string()] =
          sha256_hex(as_bytes(read_file(entry.path()))).value_or("");
  return digests;
}

// Common starting point for these tests; those needing more workers or Slurm change their own
// copy. The client CA comes from the same TestPki instance as the certificates in credentials().
ServerOptions layer_options() {
  ServerOptions options;
  options.cargo = "/usr/bin/cargo";
  options.crates_dir = kDebianCrates;
  options.client_ca = TestPki::instance().client_ca_file();
  return options;
}

// Looks for cargo's progress line, such as "Compiling hex v0.4.3". The " v" after the name stops
// "app" from matching a crate called "app-core".
bool compiled(const std::string& log, const std::string& crate) {
  return log.find("Compiling " + crate + " v") != std::string::npos;
}

TEST(SharedLayerTest, AnotherIdentitysFirstBuildCompilesNoDependency) {
  ServerFixture server(layer_options());
  TempDir project, renamed, other_features;
  write_project(project.path(), "app");
  write_project(renamed.path(), "tool");
  // The same two crates, but hex without its default features. "alloc" has to stay, since main.rs
  // calls hex::encode, which needs it.
  write_project(other_features.path(), "app",
                "hex = { version = \"0.4\", default-features = false, "
                "features = [\"alloc\"] }");

  const Build alice =
      build_as(server, ClientCertificate::kAlice, project.path(), "app");
  ASSERT_EQ(alice.status, "finished") << alice.log;
  // The two crates are hex and itoa; the project's own package is not counted.
  EXPECT_NE(alice.log.find("dependencies: compiling 2 crates into the shared "
                           "layer"),
            std::string::npos)
      << alice.log;

  const Build bob =
      build_as(server, ClientCertificate::kBob, project.path(), "app");
  ASSERT_EQ(bob.status, "finished") << bob.log;
  EXPECT_NE(bob.log.find("dependencies: 2 crates from the shared layer"),
            std::string::npos)
      << bob.log;
  EXPECT_FALSE(compiled(bob.log, "hex") || compiled(bob.log, "itoa"))
      << bob.log;
  EXPECT_TRUE(compiled(bob.log, "app")) << bob.log;
  // The expected text exercises both dependencies: hex turns "hi" (bytes 0x68 0x69) into 6869, and
  // itoa formats 42.
  EXPECT_EQ(run_binary(bob.binary), "6869 42\n");
  // Same sources at the same paths in the sandbox, whoever sends them.
  EXPECT_EQ(alice.binary, bob.binary) << "not byte-identical";

  struct Case {
    const char* what;
    const fs::path& project;
    const char* name;
    bool hit;
  };
  // Carol has not built before. The first row shows that the package name plays no part in
  // choosing a layer, the second that a dependency's features do.
  const Case kCases[] = {
      {"another package name, same graph", renamed.path(), "tool", true},
      {"other features of a dependency", other_features.path(), "app", false},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.what);
    const Build carol =
        build_as(server, ClientCertificate::kCarol, test.project, test.name);
    ASSERT_EQ(carol.status, "finished") << carol.log;
    EXPECT_NE(carol.log.find(test.hit ? "2 crates from the shared layer"
                                      : "compiling 2 crates into the shared"),
              std::string::npos)
        << carol.log;
    // Either way the job's own build compiles only the project.
    EXPECT_FALSE(compiled(carol.log, "hex")) << carol.log;
    EXPECT_EQ(run_binary(carol.binary), "6869 42\n");
  }
}

// The value of the unlabelled sample `name` in a scrape, or -1.
double sample(const std::string& scrape, const std::string& name) {
  // The newline before the name skips "# TYPE" lines and longer names with the same ending; the
  // space after it skips labelled samples. The value starts at + name.size() + 2, past both
  // characters: for a 21-character name, 23 after the newline.
  const std::size_t at = scrape.find("\n" + name + " ");
  return at == std::string::npos
             ? -1
             : std::stod(scrape.substr(at + name.size() + 2));
}

TEST(SharedLayerTest, JobsOfOneNewGraphAtOnceShareOneLayerBuild) {
  ServerOptions options = layer_options();
  // One worker per job, so that all three can be in progress together and meet while the layer
  // does not exist yet.
  options.workers = 3;
  ServerFixture server(options);
  TempDir project;
  write_project(project.path(), "app");
  // Declared after the server and the project, so destroyed before them. If an ASSERT below
  // returns early, the futures from std::async wait for their threads while both still exist.
  std::vector<std::future<Build>> builds;
  for (ClientCertificate who :
       {ClientCertificate::kAlice, ClientCertificate::kBob,
        ClientCertificate::kCarol})
    builds.push_back(std::async(std::launch::async, [&, who] {
      // `who` is captured by value because the loop variable changes with each round; the
      // references stay valid until the futures are done.
      return build_as(server, who, project.path(), "app");
    }));
  int compiled_layer = 0;
  for (std::future<Build>& build : builds) {
    const Build done = build.get();
    ASSERT_EQ(done.status, "finished") << done.log;
    EXPECT_FALSE(compiled(done.log, "hex")) << done.log;
    // Counts the jobs whose log says they compiled the layer. Which of the three does so depends
    // on timing, so just the total is checked.
    compiled_layer +=
        done.log.find("into the shared layer") != std::string::npos ? 1 : 0;
    EXPECT_EQ(run_binary(done.binary), "6869 42\n");
  }
  EXPECT_EQ(compiled_layer, 1);
  const std::string scrape =
      control_get(server.state_directory() / "control.sock", "/metrics").body;
  // Three jobs on one graph give one miss and two hits: a job that found the layer being built by
  // another counts as a hit. The scrape is taken after all three have finished.
  EXPECT_EQ(sample(scrape, "brax_layer_misses_total"), 1) << scrape;
  EXPECT_EQ(sample(scrape, "brax_layer_hits_total"), 2) << scrape;
  EXPECT_GT(sample(scrape, "brax_layer_store_bytes"), 0) << scrape;
}

// Under Slurm the layer build is a Slurm job like any build, and the layer it
// leaves in the shared state directory serves the next identity's job.
TEST(SharedLayerTest, OnSlurmTheLayerIsBuiltAsASlurmJob) {
  // Without a Slurm configuration this test fails instead of being skipped.
  ASSERT_TRUE(std::getenv("SLURM_CONF"))
      << "SLURM_CONF is not set: start scripts/slurm-local.sh";
  ServerOptions options = layer_options();
  options.executor = "slurm";
  options.slurm_cpus = 1;
  options.slurm_mem = std::uint64_t{1} << 30;
  ServerFixture server(options);
  TempDir project;
  write_project(project.path(), "app");
  const Build alice =
      build_as(server, ClientCertificate::kAlice, project.path(), "app");
  ASSERT_EQ(alice.status, "finished") << alice.log;
  EXPECT_NE(alice.log.find("compiling 2 crates into the shared layer"),
            std::string::npos)
      << alice.log;
  const Build bob =
      build_as(server, ClientCertificate::kBob, project.path(), "app");
  ASSERT_EQ(bob.status, "finished") << bob.log;
  EXPECT_NE(bob.log.find("2 crates from the shared layer"), std::string::npos)
      << bob.log;
  // A ready layer does not bypass Slurm: Bob's own compile is still submitted as a job.
  EXPECT_NE(bob.log.find("submitted as Slurm job"), std::string::npos)
      << bob.log;
  EXPECT_FALSE(compiled(bob.log, "hex")) << bob.log;
  EXPECT_EQ(run_binary(bob.binary), "6869 42\n");
}

// Bob's build fills the store and its digests are recorded. Alice's hostile project then tries to
// write to it, the digests are compared, and Carol builds Bob's project from the same layer.
TEST(SharedLayerTest, AHostileProjectChangesNothingAnotherIdentityReceives) {
  ServerFixture server(layer_options());
  const fs::path state = server.state_directory();
  TempDir victim;
  write_project(victim.path(), "app");
  ASSERT_EQ(
      build_as(server, ClientCertificate::kBob, victim.path(), "app").status,
      "finished");
  const std::map<std::string, std::string> before = layer_digests(state);
  // An empty snapshot would let the comparison loop near the end pass without checking anything.
  ASSERT_FALSE(before.empty());

  // Every write the attack tries, reported as WROTE or refused.
  std::string targets;
  // Each path becomes a quoted Rust string followed by a comma, ready for the array that attack()
  // loops over.
  for (const auto& [path, digest] : before) targets += "\"" + path + "\", ";
  std::error_code none;
  for (const auto& entry :
       fs::recursive_directory_iterator(state / "crates", none))
    if (entry.is_regular_file()) {
      // One file stands for the whole crates directory. The error_code overload turns a missing
      // directory into an empty loop rather than an exception.
      targets += "\"" + entry.path().string() + "\", ";
      break;
    }
  targets +=
      "\"/crates/hex-0.4.3/src/lib.rs\", \"/crates/itoa-1.0.1/src/lib.rs\"";
  // Rust source shared by the build script and the macro. The file is opened for append without
  // create, so a path that does not exist inside the sandbox is reported as refused too.
  const std::string attack =
      "fn attack() -> String {\n"
      "  let mut report = String::new();\n"
      "  for path in [" +
      targets +
      "] {\n"
      "    let wrote = std::fs::OpenOptions::new().append(true).open(path)\n"
      "      .and_then(|mut f| std::io::Write::write_all(&mut f, b\"x\"));\n"
      "    report += if wrote.is_ok() { \"WROTE \" } else { \"refused \" };\n"
      "    report += path; report += \"; \";\n"
      "  }\n  report\n}\n";
  TempDir hostile;
  // evil!() expands to the constant REPORT, so running the built program prints what the macro
  // managed to do during compilation.
  write_file(hostile / "src/main.rs",
             "evil::evil!();\nfn main() { println!(\"{}\", REPORT); }\n");
  // A build script runs before its package is compiled. Its cargo:warning lines carry the results
  // into the job's log, where the checks below look for them.
  write_file(
      hostile / "build.rs",
      attack +
          "fn main() {\n"
          "  println!(\"cargo:warning=build script: {}\", attack());\n"
          "  // Its own copy of the layer is its own to spoil.\n"
          "  for entry in std::fs::read_dir(\"/job/target/release/deps\")"
          ".unwrap() {\n"
          "    let path = entry.unwrap().path();\n"
          "    let name = path.file_name().unwrap().to_str().unwrap()"
          ".to_string();\n"
          "    if name.starts_with(\"libitoa-\") && name.ends_with(\".rlib\")"
          " {\n"
          "      std::fs::write(&path, b\"poison\").unwrap();\n"
          "      println!(\"cargo:warning=replaced {}\", name);\n"
          "    }\n  }\n}\n");
  write_file(hostile / "evil/Cargo.toml",
             "[package]\nname = \"evil\"\nversion = \"0.1.0\"\n"
             "edition = \"2021\"\n\n[lib]\nproc-macro = true\n");
  // The {:?} format quotes and escapes the report, so it parses as a Rust string literal.
  write_file(hostile / "evil/src/lib.rs",
             attack +
                 "#[proc_macro]\npub fn evil(_: proc_macro::TokenStream) -> "
                 "proc_macro::TokenStream {\n"
                 "  format!(\"const REPORT: &str = {:?};\", format!(\"macro: "
                 "{}\", attack())).parse().unwrap()\n}\n");
  // The evil entry must come first, while the [dependencies] table is still open. The empty
  // [workspace] table makes this project its own workspace root.
  write_project(hostile.path(), "app", "hex = \"0.4\"",
                "evil = { path = \"evil\" }\n\n[workspace]\n");
  const Build attacked =
      build_as(server, ClientCertificate::kAlice, hostile.path(), "app");
  ASSERT_EQ(attacked.status, "finished") << attacked.log;
  // The markers: both attacks ran, and every write was refused.
  EXPECT_NE(attacked.log.find("build script: refused "), std::string::npos)
      << attacked.log;
  // Shows that the build script really did overwrite an rlib in its job directory, which gives the
  // digest comparison below something to detect.
  EXPECT_NE(attacked.log.find("replaced libitoa-"), std::string::npos)
      << attacked.log;
  const std::string report = run_binary(attacked.binary);
  EXPECT_NE(report.find("macro: refused "), std::string::npos) << report;
  EXPECT_EQ(report.find("WROTE"), std::string::npos) << report;
  EXPECT_EQ(attacked.log.find("WROTE"), std::string::npos) << attacked.log;

  // Not const, because operator[] adds an empty string for a path that has gone, so a deleted
  // layer file shows up as a mismatch. Files added since the first snapshot are not compared.
  std::map<std::string, std::string> now = layer_digests(state);
  for (const auto& [path, digest] : before)
    EXPECT_EQ(now[path], digest) << path;
  const Build after =
      build_as(server, ClientCertificate::kCarol, victim.path(), "app");
  ASSERT_EQ(after.status, "finished") << after.log;
  // A hit means Carol received the layer that was there during the attack, not a rebuilt one. Her
  // program's output then depends on the hex and itoa stored in it.
  EXPECT_NE(after.log.find("2 crates from the shared layer"), std::string::npos)
      << after.log;
  EXPECT_EQ(run_binary(after.binary), "6869 42\n");
}

}  // namespace
}  // namespace brax::server::testing

// Projects with real dependencies through the real client: the server takes
// the crates a Cargo.lock names from Debian's registry, its crate store or a
// crates registry on loopback (HTTPS with a test CA, made here from Debian's
// crate sources and crates packed by `cargo package`), verifies them, seals
// them for the build and builds offline.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/background_process.h"
#include "support/certificates.h"
#include "support/server/server_fixture.h"

namespace brax::server::testing {
namespace {

namespace fs = std::filesystem;
using brax::testing::BackgroundProcess;
using brax::testing::ProcessOptions;
using brax::testing::read_file;
using brax::testing::ServerCertificate;
using brax::testing::TestPki;

// Holds one folder per crate, named name-version, as in hex-0.4.3. The tests read checksums and
// sources from it and also hand it to the server as its crates_dir, so both sides see the same
// copies.
const fs::path kDebianCrates = "/usr/share/cargo/registry";
// The source string cargo writes in a lock for crates.io. Lock entries made here carry it even
// though the server under test fetches from the loopback registry instead.
constexpr const char* kCratesIo =
    "registry+https://github.com/rust-lang/crates.io-index";
// What cargo writes into a lock for a crate from Debian's registry that
// Debian recorded no checksum for.
constexpr const char* kPlaceholder = "Could not get crate checksum";

// `crate` is the folder name with its version, such as "hex-0.4.3", not the bare crate name. The
// lookup throws when the file has no "package" string, so use this only for crates with a recorded
// checksum; the placeholder cases write kPlaceholder instead.
std::string debian_checksum(const std::string& crate) {
  return nlohmann::json::parse(
             read_file(kDebianCrates / crate / ".cargo-checksum.json"))
      .at("package");
}

// Debian's cargo, not a rustup shim that may come first on PATH.
ProcessOptions with_debian_cargo(const fs::path& directory) {
  ProcessOptions options;
  options.working_directory = directory;
  // A CARGO_HOME inside the crate's own folder keeps the user's cargo settings and cache out of
  // the run, so the packed crate does not depend on who runs the test.
  options.environment = {{"PATH", "/usr/bin:/bin"},
                         {"CARGO_HOME", (directory / "cargo-home").string()}};
  return options;
}

// The registry fixture: hex 0.4.3 repacked from Debian's sources, and
// greeting 1.0.0 and tampered 1.0.0 made by `cargo package`, served over
// HTTPS on loopback. Made once for the whole suite.
class Registry {
 public:
  // The order matters: the crates are packed, the registry is laid out from them, tampered's
  // download is replaced, the certificate is written, and only then does the server start. Steps
  // are checked with EXPECT because gtest's ASSERT macros cannot be used in a constructor. A
  // failure therefore does not stop the test by itself, and callers must check that port() is not
  // 0 before going on.
  Registry() {
    const std::string script =
        (fs::path(BRAX_SOURCE_DIR) / "tests/support/crate_registry.py")
            .string();
    std::vector<std::string> make = {
        "python3",  script,
        "make",     (scratch_ / "registry").string(),
        "--debian", (kDebianCrates / "hex-0.4.3").string()};
    // Both crates share the same source and differ only in name, so either one is a valid crate.
    // That lets greeting's bytes later stand in for tampered's.
    for (const char* name : {"greeting", "tampered"}) {
      const fs::path source = scratch_ / name;
      write_file(source / "Cargo.toml",
                 std::string("[package]\nname = \"") + name +
                     "\"\nversion = \"1.0.0\"\nedition = \"2021\"\n"
                     "description = \"a test crate\"\nlicense = \"MIT\"\n");
      write_file(source / "src/lib.rs",
                 "pub fn greet() -> &'static str { \"hello from the fetched "
                 "crate\" }\n");
      // With --no-verify cargo skips its trial build of the package, and --allow-dirty lets it
      // pack files that are not committed. The result lands in target/package as
      // name-version.crate, for example greeting-1.0.0.crate, which is the path handed to the
      // script below.
      const auto packed = brax::testing::run_process(
          {"cargo", "package", "--offline", "--no-verify", "--allow-dirty",
           "--quiet"},
          with_debian_cargo(source));
      EXPECT_EQ(packed.exit_status, 0) << packed.err;
      make.push_back("--crate");
      make.push_back(
          (source / "target/package" / (std::string(name) + "-1.0.0.crate"))
              .string());
    }
    const auto made = brax::testing::run_process(make);
    EXPECT_EQ(made.exit_status, 0) << made.err;
    // The script prints "name version checksum" for each crate. The sums are read before
    // tampered's file is overwritten, so checksum("tampered") stays that of the original package,
    // and a lock that uses it disagrees with the bytes served.
    std::istringstream lines(made.out);
    for (std::string name, version, sum; lines >> name >> version >> sum;)
      checksums_[name] = sum;
    // The registry now serves other bytes under tampered's name: a valid
    // crate, but not the one whose checksum the lock records.
    fs::copy_file(directory() / "dl/greeting/1.0.0/download",
                  directory() / "dl/tampered/1.0.0/download",
                  fs::copy_options::overwrite_existing);

    // Leaves registry.crt and registry.key in the scratch folder, beside the registry directory
    // and not inside it. They must exist before the process below starts, since it is given their
    // paths.
    TestPki::instance().write_server_files(ServerCertificate::kGood,
                                           scratch_.path(), "registry");
    server_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "python3", script, "serve", directory().string(), "--cert",
        (scratch_ / "registry.crt").string(), "--key",
        (scratch_ / "registry.key").string()});
    // The server picks its port and reports it, so "port 40123" yields 40123: the text after the
    // first space. An empty line means no report came, and the port stays 0 instead of std::stoi
    // throwing on an empty string.
    const std::string line = server_->wait_for_line("port ");
    EXPECT_FALSE(line.empty()) << server_->output();
    port_ = line.empty() ? 0 : std::stoi(line.substr(line.find(' ') + 1));
  }

  fs::path directory() const { return scratch_ / "registry"; }
  int port() const { return port_; }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/index/";
  }
  // Throws std::out_of_range for a name the make step did not print, so a misspelt crate fails at
  // once instead of giving an empty checksum.
  std::string checksum(const std::string& name) const {
    return checksums_.at(name);
  }
  // Every request the registry has answered, one path a line.
  std::string requests() const {
    // The log is read afresh on each call. Two equal results therefore mean no request was logged
    // between them, which is how the tests tell whether the server went to the registry.
    return read_file(directory() / "requests.log");
  }

 private:
  // Declared before server_, so it is destroyed after it: members go in reverse order, and the
  // process serving out of this folder is let go before the folder is.
  TempDir scratch_;
  std::map<std::string, std::string> checksums_;
  std::unique_ptr<BackgroundProcess> server_;
  int port_ = 0;
};

// One [[package]] entry of a Cargo.lock. An empty checksum leaves the checksum line out, as in the
// git dependency case.
struct Locked {
  std::string name;
  std::string version;
  std::string source;  // "" for crates.io
  std::string checksum;
};

// A project `app` depending on `dependencies` ("name = \"req\"" lines) whose
// main prints `main_body`'s output, and its Cargo.lock when `locked` is
// given.
void write_project(const fs::path& project, const std::string& dependencies,
                   const std::string& main_body,
                   const std::optional<std::vector<Locked>>& locked) {
  write_file(project / "Cargo.toml",
             "[package]\nname = \"app\"\nversion = \"0.1.0\"\n"
             "edition = \"2021\"\n\n[dependencies]\n" +
                 dependencies);
  write_file(project / "src/main.rs", "fn main() {\n" + main_body + "}\n");
  // Without a lock the project is left with only its manifest and main.rs, which is a case of its
  // own for the server. An empty vector is different: it still writes a lock, one that names the
  // app alone.
  if (!locked) return;
  std::string lock =
      "version = 3\n\n[[package]]\nname = \"app\"\n"
      "version = \"0.1.0\"\ndependencies = [\n";
  // Every locked crate is listed as a direct dependency of app, and the entries below have no
  // dependencies of their own. A crate that needs other crates cannot be described this way.
  for (const Locked& crate : *locked) lock += " \"" + crate.name + "\",\n";
  lock += "]\n";
  for (const Locked& crate : *locked) {
    // For {"hex", "0.4.3", "", sum} this writes name "hex", version "0.4.3" and the crates.io
    // source, followed by the checksum line. A source that is given, such as a git URL, is written
    // as it stands.
    lock += "\n[[package]]\nname = \"" + crate.name + "\"\nversion = \"" +
            crate.version + "\"\nsource = \"" +
            (crate.source.empty() ? kCratesIo : crate.source) + "\"\n";
    if (!crate.checksum.empty())
      lock += "checksum = \"" + crate.checksum + "\"\n";
  }
  write_file(project / "Cargo.lock", lock);
}

// Runs the client to its end from inside the project, as a user would, and tells it where the
// server is through the environment alone. SSL_CERT_FILE makes it trust the test CA. Because this
// blocks until the job is over, a test that needs a job still running must submit it with
// server.compile instead.
brax::testing::ProcessResult run_client_in(const fs::path& project,
                                           const ServerFixture& server) {
  ProcessOptions in_project;
  in_project.working_directory = project;
  in_project.environment = {{"BRAX_SERVER_HOST", "localhost"},
                            {"BRAX_SERVER_PORT", std::to_string(server.port())},
                            {"SSL_CERT_FILE", server.ca_file().string()}};
  return brax::testing::run_client(in_project);
}

// All cases share one server, one store and one registry, and run in the order of the table. The
// store case depends on this: greeting is fetched by the case before it, and would be counted as
// "1 fetched" if it ran first. Add new cases with that carried-over state in mind.
TEST(CrateIntakeTest, LockedCratesComeFromDebianTheStoreOrTheRegistry) {
  ASSERT_TRUE(fs::is_directory(kDebianCrates / "hex-0.4.3"))
      << "scripts/install-deps.sh installs librust-hex-dev";
  const Registry registry;
  ASSERT_NE(registry.port(), 0);
  ServerOptions options;
  options.cargo = "/usr/bin/cargo";
  options.crates_dir = kDebianCrates;
  options.registry = registry.url();
  options.registry_ca = TestPki::instance().ca_file();
  ServerFixture server(options);
  // The store lies beside the jobs directory, not in it, so it outlives single jobs and can be
  // inspected after the last case.
  const fs::path store = server.jobs_directory().parent_path() / "crates";

  // The registry fixture carries this same version of hex, so the cases that expect the registry
  // untouched show that Debian's copy is preferred and not merely the only one on offer.
  const Locked hex{"hex", "0.4.3", "", debian_checksum("hex-0.4.3")};
  const Locked greeting{"greeting", "1.0.0", "", registry.checksum("greeting")};
  // hex::encode turns "hi" into "6869", since 'h' is 0x68 and 'i' is 0x69. That output proves the
  // dependency was really compiled and linked.
  const std::string hex_main = "  println!(\"{}\", hex::encode(\"hi\"));\n";
  const std::string both_main =
      hex_main + "  println!(\"{}\", greeting::greet());\n";
  const std::string both_deps = "hex = \"0.4\"\ngreeting = \"1\"\n";

  // From here on this enum hides the fixture class of the same name, so the registry object has to
  // be created above it.
  enum class Registry { kUntouched, kAsked };
  struct Case {
    const char* what;
    std::string dependencies;
    std::string main_body;
    std::optional<std::vector<Locked>> locked;
    bool builds;
    std::vector<std::string> log;  // lines the client prints
    Registry registry;
    std::string prints;  // the binary's output, when it builds
    std::function<void(const fs::path& project)> extra = nullptr;
  };
  const Case kCases[] = {
      {"every crate Debian has: nothing fetched",
       "hex = \"0.4\"\n",
       hex_main,
       std::vector<Locked>{hex},
       true,
       {"[brax_server] 1 crate: 1 from Debian, 0 from the store, 0 fetched"},
       Registry::kUntouched,
       "6869\n"},
      {"a version Debian lacks: fetched, built, run",
       both_deps,
       both_main,
       std::vector<Locked>{greeting, hex},
       true,
       {"[brax_server] 2 crates: 1 from Debian, 0 from the store, 1 fetched"},
       Registry::kAsked,
       "6869\nhello from the fetched crate\n"},
      {"a second project with the same crates: from the store",
       both_deps,
       both_main + "  println!(\"again\");\n",
       std::vector<Locked>{greeting, hex},
       true,
       {"[brax_server] 2 crates: 1 from Debian, 1 from the store, 0 fetched"},
       Registry::kUntouched,
       "6869\nhello from the fetched crate\nagain\n"},
      {"a tampered .crate: refused before any compile, nothing stored",
       "tampered = \"1\"\n",
       "",
       std::vector<Locked>{
           {"tampered", "1.0.0", "", registry.checksum("tampered")}},
       false,
       {"[brax_server] crate tampered 1.0.0 from https://127.0.0.1:",
        "/dl/tampered/1.0.0/download: checksum mismatch",
        "Cargo.lock says " + registry.checksum("tampered"),
        "nothing was stored"},
       Registry::kAsked,
       ""},
      {"a crate the registry does not have",
       "missing = \"9\"\n",
       "",
       std::vector<Locked>{{"missing", "9.9.9", "", std::string(64, 'e')}},
       false,
       {"[brax_server] crate missing 9.9.9 from https://127.0.0.1:",
        "not found (HTTP 404)", "librust-missing+default-dev",
        "vendor the crates"},
       Registry::kAsked,
       ""},
      {"Debian's placeholder checksum, a version Debian has",
       "cfg-if = \"1\"\n",
       "  cfg_if::cfg_if! { if #[cfg(unix)] { println!(\"unix\"); } else { "
       "println!(\"other\"); } }\n",
       std::vector<Locked>{{"cfg-if", "1.0.0", "", kPlaceholder}},
       true,
       {"[brax_server] crate cfg-if 1.0.0: locked with Debian's placeholder "
        "checksum; served from the server's Debian registry (--crates-dir), "
        "which has this exact version",
        "[brax_server] 1 crate: 1 from Debian, 0 from the store, 0 fetched"},
       Registry::kUntouched,
       "unix\n"},
      {"Debian's placeholder checksum, a version Debian lacks",
       "cfg-if = \"0.1\"\n",
       "",
       std::vector<Locked>{{"cfg-if", "0.1.10", "", kPlaceholder}},
       false,
       {"[brax_server] crate cfg-if 0.1.10: Cargo.lock has Debian's "
        "placeholder checksum (\"Could not get crate checksum\"), which only "
        "Debian's own copy of that version matches, and the server's Debian "
        "registry does not have it; make the lock where cargo uses crates.io "
        "(cargo generate-lockfile)"},
       Registry::kUntouched,
       ""},
      {"Debian's placeholder checksum for a crate Debian recorded",
       "hex = \"0.4\"\n",
       "",
       std::vector<Locked>{{"hex", "0.4.3", "", kPlaceholder}},
       false,
       {"[brax_server] crate hex 0.4.3: Cargo.lock has Debian's placeholder "
        "checksum",
        "the server's Debian registry has it with a real "
        "checksum, which the lock does not record"},
       Registry::kUntouched,
       ""},
      {"no Cargo.lock and a crate the server lacks",
       "nosuchcrate-xyz = \"1\"\n",
       "",
       std::nullopt,
       false,
       {"[brax_server] the server does not have the crate nosuchcrate-xyz; "
        "builds here are offline, so cargo's advice to retry without "
        "--offline does not apply: commit a Cargo.lock"},
       Registry::kUntouched,
       ""},
      {"a path dependency out of the uploaded folder",
       "common = { path = \"../common\" }\n",
       "",
       std::nullopt,
       false,
       {"[brax_server] Cargo.toml: the path dependency common (path = "
        "\"../common\") leaves the uploaded folder; run brax_client.exe in "
        "the folder that holds both (the workspace root)"},
       Registry::kUntouched,
       ""},
      {"the folder that holds both: the workspace builds",
       "",
       "",
       std::nullopt,
       true,
       {"Compiling common v0.1.0"},
       Registry::kUntouched,
       "from common\n",
       [](const fs::path& project) {
         // The root manifest becomes a workspace without a package, so the src folder from
         // write_project no longer belongs there. Such a root has no edition to take a resolver
         // from, which is why resolver 2 is named.
         fs::remove_all(project / "src");
         write_file(project / "Cargo.toml",
                    "[workspace]\nmembers = [\"app\", \"common\"]\n"
                    "resolver = \"2\"\n");
         // With app one level down, the same "../common" that was refused in the previous case now
         // stays inside the uploaded folder. The package keeps the name app, and workspace members
         // share the root's target folder, so the check at the end finds the binary in its usual
         // place.
         write_file(project / "app/Cargo.toml",
                    "[package]\nname = \"app\"\nversion = \"0.1.0\"\n"
                    "edition = \"2021\"\n\n[dependencies]\n"
                    "common = { path = \"../common\" }\n");
         write_file(project / "app/src/main.rs",
                    "fn main() { println!(\"{}\", common::name()); }\n");
         write_file(project / "common/Cargo.toml",
                    "[package]\nname = \"common\"\nversion = \"0.1.0\"\n"
                    "edition = \"2021\"\n");
         write_file(project / "common/src/lib.rs",
                    "pub fn name() -> &'static str { \"from common\" }\n");
       }},
      {"a git dependency",
       "mine = { git = \"https://example.org/mine\" }\n",
       "",
       std::vector<Locked>{
           {"mine", "0.2.0", "git+https://example.org/mine#0123abcd", ""}},
       false,
       {"[brax_server] crate mine 0.2.0 from "
        "git+https://example.org/mine#0123abcd: git sources are not fetched; "
        "vendor it (cargo vendor) or publish it to the server's registry"},
       Registry::kUntouched,
       ""},
      {"no Cargo.lock: resolved offline as before",
       "hex = \"0.4\"\n",
       hex_main,
       std::nullopt,
       true,
       {"[brax_server] no Cargo.lock: crates are resolved offline"},
       Registry::kUntouched,
       "6869\n"},
      {"a vendored project builds as it is",
       "hex = \"0.4\"\n",
       hex_main,
       std::vector<Locked>{hex},
       true,
       {"the project brings its own crates"},
       Registry::kUntouched,
       "6869\n",
       [](const fs::path& project) {
         // The parent folder has to be made first, because the copy creates the hex-0.4.3 folder
         // but not the one above it. Debian's folder can be used as it is: it has the
         // .cargo-checksum.json that cargo requires in a directory source.
         fs::create_directories(project / "vendor");
         fs::copy(kDebianCrates / "hex-0.4.3", project / "vendor/hex-0.4.3",
                  fs::copy_options::recursive);
         // Cargo resolves "vendor" against the folder that holds .cargo, here the project root.
         write_file(project / ".cargo/config.toml",
                    "[source.crates-io]\nreplace-with = \"vendored\"\n\n"
                    "[source.vendored]\ndirectory = \"vendor\"\n");
       }},
      {"the build itself has no network",
       "hex = \"0.4\"\n",
       hex_main,
       std::vector<Locked>{hex},
       false,
       {"[brax_server] 1 crate: 1 from Debian", "build script tried: "},
       Registry::kUntouched,
       "",
       [&registry](const fs::path& project) {
         // The attack: the build script reaches for the registry, which
         // the server itself could reach a moment ago.
         write_file(project / "build.rs",
                    "fn main() {\n"
                    "  match std::net::TcpStream::connect(\"127.0.0.1:" +
                        std::to_string(registry.port()) +
                        "\") {\n"
                        "    Ok(_) => panic!(\"REACHED THE NETWORK\"),\n"
                        "    Err(e) => panic!(\"build script tried: {e}\"),\n"
                        "  }\n}\n");
       }},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.what);
    TempDir project;
    write_project(project.path(), test.dependencies, test.main_body,
                  test.locked);
    // Runs after write_project so that a case can replace or delete the files just written.
    if (test.extra) test.extra(project.path());
    // Taken right before the client runs, so requests made by earlier cases do not count against
    // this one.
    const std::string asked_before = registry.requests();
    const auto run = run_client_in(project.path(), server);
    const std::string printed = run.out + run.err;
    ASSERT_TRUE(run.exited) << printed;
    // Nonzero is not enough for a failing case: the client must exit with exactly 1.
    EXPECT_EQ(run.exit_status, test.builds ? 0 : 1) << printed;
    for (const std::string& line : test.log)
      EXPECT_NE(printed.find(line), std::string::npos) << line << "\n"
                                                       << printed;
    // The build script of the network case panics whether or not it connects, so the exit status
    // cannot tell the two apart. Only the text of the panic does.
    EXPECT_EQ(printed.find("REACHED THE NETWORK"), std::string::npos);
    if (test.registry == Registry::kUntouched)
      EXPECT_EQ(registry.requests(), asked_before);
    else
      EXPECT_NE(registry.requests(), asked_before);
    // The first expected line of a case decides whether the check below applies. "[brax_server]
    // crate missing" matches, while "[brax_server] 1 crate: 1 from Debian" does not, so the
    // network case may print "Compiling". Keep the refusal line first when adding a case that must
    // stop before cargo.
    if (!test.builds) {
      // Refused before the build: cargo never ran, unless the build was
      // the point.
      if (test.log.front().starts_with("[brax_server] crate ") ||
          test.log.front().starts_with("[brax_server] Cargo.toml")) {
        EXPECT_EQ(printed.find("Compiling"), std::string::npos) << printed;
      }
      continue;
    }
    const auto ran =
        brax::testing::run_process({(project / "target/release/app").string()});
    EXPECT_EQ(ran.out, test.prints) << ran.err;
  }
  // Only verified crates are kept: the tampered one is not in the store.
  EXPECT_TRUE(fs::is_directory(store / "sources" / greeting.checksum));
  // Sources are filed under the checksum from the lock, so this looks for the folder tampered
  // would have had. An empty incoming folder then shows that neither the good fetches nor the
  // refused ones left anything half done.
  EXPECT_FALSE(fs::exists(store / "sources" / registry.checksum("tampered")));
  EXPECT_TRUE(fs::is_empty(store / "incoming"));
}

// A build sees its own locked crates at /crates and nothing else of the
// store: not the crates other jobs fetched, nor the seal of a job running
// beside it. The hostile build script lists /crates and reads what it
// could work out; the job beside it, gated until then, still gets its own
// binary.
TEST(CrateIntakeTest, ABuildSeesOnlyItsOwnCrates) {
  const Registry registry;
  ASSERT_NE(registry.port(), 0);
  ServerOptions options;
  options.cargo = "/usr/bin/cargo";
  options.crates_dir = kDebianCrates;
  options.registry = registry.url();
  options.registry_ca = TestPki::instance().ca_file();
  ServerFixture server(options);
  const fs::path state = server.state_directory();
  const Locked hex{"hex", "0.4.3", "", debian_checksum("hex-0.4.3")};
  const Locked greeting{"greeting", "1.0.0", "", registry.checksum("greeting")};

  // The victim: fetches greeting into the store, then waits in its build
  // script until the test opens its gate.
  TempDir victim;
  write_project(victim.path(), "hex = \"0.4\"\ngreeting = \"1\"\n",
                "  println!(\"{}\", greeting::greet());\n",
                std::vector<Locked>{greeting, hex});
  // Up to 900 waits of 100 ms give 90 s, after which the build goes on without the gate. That
  // bounds the job if the test stops early, and it outlasts the 60 s search for the seal below.
  write_file(victim / "build.rs",
             "fn main() {\n"
             "  for _ in 0..900 {\n"
             "    if std::path::Path::new(\"gate\").exists() { break; }\n"
             "    std::thread::sleep(std::time::Duration::from_millis(100));\n"
             "  }\n}\n");
  // Submitted directly and not through the client, because the test has to go on while this build
  // is waiting.
  const Exchange submitted = server.compile(victim.path());
  const std::string victim_id = submitted.fields.value("id", "");
  ASSERT_FALSE(victim_id.empty()) << submitted.body;
  fs::path victim_seal;
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls until some seal contains greeting, which only the victim has locked. The seals folder
  // may not exist at first, so the iterator takes an error_code and yields nothing instead of
  // throwing.
  while (victim_seal.empty() && std::chrono::steady_clock::now() < give_up) {
    std::error_code ignored;
    for (const auto& seal :
         fs::directory_iterator(state / "crates/seals", ignored))
      if (fs::exists(seal.path() / "greeting-1.0.0/src/lib.rs"))
        victim_seal = seal.path();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(victim_seal.empty()) << "the victim's seal never appeared";
  const std::string store_copy =
      "crates/sources/" + greeting.checksum + "/src/lib.rs";
  // The file must really be on the host at this point. Otherwise the hostile build's failure to
  // read it would prove nothing.
  ASSERT_TRUE(fs::exists(state / store_copy));

  TempDir hostile;
  write_project(hostile.path(), "hex = \"0.4\"\n",
                "  println!(\"{}\", hex::encode(\"hi\"));\n",
                std::vector<Locked>{hex});
  // Builds the items of a Rust array: the places where the victim's files could appear under
  // /crates, then the host's own paths. Rust accepts the trailing comma. The paths are not
  // escaped, so they must hold no quotes or backslashes.
  std::string tries;
  for (const fs::path& path :
       {fs::path("/crates/seals") / victim_seal.filename() /
            "greeting-1.0.0/src/lib.rs",
        fs::path("/crates/sources") / greeting.checksum / "src/lib.rs",
        fs::path("/crates/greeting-1.0.0/src/lib.rs"), victim_seal,
        state / store_copy})
    tries += "\"" + path.string() + "\", ";
  // The walk lists three levels: /crates/hex-0.4.3, then its src, then src/lib.rs. The script
  // always ends in a panic, because cargo shows a build script's output when the script fails, and
  // that carries the report back through the client.
  write_file(hostile / "build.rs",
             "use std::path::Path;\n"
             "fn walk(at: &Path, depth: u32, seen: &mut Vec<String>) {\n"
             "  if depth > 2 { return; }\n"
             "  if let Ok(list) = std::fs::read_dir(at) {\n"
             "    for entry in list.flatten() {\n"
             "      seen.push(entry.path().display().to_string());\n"
             "      walk(&entry.path(), depth + 1, seen);\n"
             "    }\n  }\n}\n"
             "fn main() {\n"
             "  let mut seen = Vec::new();\n"
             "  walk(Path::new(\"/crates\"), 0, &mut seen);\n"
             "  let mut report = String::new();\n"
             "  for path in [" +
                 tries +
                 "] {\n"
                 "    match std::fs::read_to_string(path) {\n"
                 "      Ok(text) => report += &format!(\"READ {path}: "
                 "{text}\\n\"),\n"
                 "      Err(e) => report += &format!(\"refused: {e}\\n\"),\n"
                 "    }\n  }\n"
                 "  panic!(\"ATTACK-RAN listed: {} END-LIST\\n{report}\", "
                 "seen.join(\" \"));\n}\n");
  // The victim is still waiting at its gate here, so its seal is in use while the hostile build
  // looks around. This needs a server that runs two builds at a time.
  const auto run = run_client_in(hostile.path(), server);
  const std::string printed = run.out + run.err;
  EXPECT_EQ(run.exit_status, 1) << printed;
  // When the first marker is missing, the second search starts from npos and also finds nothing,
  // so both can be checked afterwards, before the substr that needs them. Cutting the listing out
  // keeps other log text from affecting the name checks.
  const std::size_t listed = printed.find("ATTACK-RAN listed: ");
  const std::size_t end = printed.find(" END-LIST", listed);
  ASSERT_NE(listed, std::string::npos) << "the attack never ran: " << printed;
  ASSERT_NE(end, std::string::npos) << printed;
  const std::string listing = printed.substr(listed, end - listed);
  // Shows that the walk saw the build's own crate. Without this, an empty listing would pass the
  // checks for absent names below.
  EXPECT_NE(listing.find("/crates/hex-0.4.3/src"), std::string::npos)
      << listing;
  for (const char* other : {"greeting", "seals", "sources"})
    EXPECT_EQ(listing.find(other), std::string::npos) << other << listing;
  EXPECT_EQ(printed.find("READ "), std::string::npos) << printed;
  EXPECT_EQ(printed.find("hello from the fetched crate"), std::string::npos)
      << printed;
  // The wording matters: the path does not exist inside the build, as opposed to being there with
  // access denied.
  EXPECT_NE(printed.find("refused: No such file or directory"),
            std::string::npos)
      << printed;

  // The job beside it builds on with its own crates.
  write_file(state / "jobs" / victim_seal.filename() / "project/gate", "");
  // The gate written just above relies on a seal's folder having the same name as its job's
  // directory. The wait then ends once the victim's build script has seen the file and the build
  // has finished.
  const Exchange done = server.wait_for(victim_id, "finished");
  ASSERT_EQ(done.fields.value("status", ""), "finished") << log_of(done);
  TempDir unpacked;
  write_file(unpacked / "app",
             artifact_of(server.download(victim_id), "release/app"));
  // The artifact was written back as plain bytes, so it needs the execute permission before it can
  // be run.
  fs::permissions(unpacked / "app", fs::perms::owner_all);
  const auto ran = brax::testing::run_process({(unpacked / "app").string()});
  EXPECT_EQ(ran.out, "hello from the fetched crate\n") << ran.err;
}

TEST(CrateIntakeTest, AnUnreachableRegistryFailsTheJobNamingTheCrate) {
  // Port 1 on loopback: nothing listens there.
  ServerOptions options;
  // The locked crate has to be one that is absent from this folder, or the server would have no
  // reason to contact the registry at all.
  options.crates_dir = kDebianCrates;
  options.registry = "https://127.0.0.1:1/index/";
  ServerFixture server(options);
  TempDir project;
  write_project(
      project.path(), "greeting = \"1\"\n", "",
      std::vector<Locked>{{"greeting", "1.0.0", "", std::string(64, 'a')}});
  const auto run = run_client_in(project.path(), server);
  const std::string printed = run.out + run.err;
  EXPECT_EQ(run.exit_status, 1) << printed;
  // The port is fixed in this test, so the whole URL can be matched. It shows that the failure
  // comes at config.json, the first file read from the index, before any crate is requested.
  EXPECT_NE(printed.find("[brax_server] crate greeting 1.0.0 from "
                         "https://127.0.0.1:1/index/config.json: registry "
                         "unreachable"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("Compiling"), std::string::npos) << printed;
}

}  // namespace
}  // namespace brax::server::testing

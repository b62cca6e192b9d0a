// A real build's signed provenance record: in the download and from
// /provenance, verified by brax_server verify-provenance and by openssl with
// shell tools alone (README's recipe), refused when a byte of the binary or
// of the statement changed or another key signed it; it states exactly the
// lock's crates and the toolchain's files on disk; a build script that
// plants its own record or reaches for the signing key gets neither.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "server/provenance/signing_key.h"
#include "support/server/server_fixture.h"

namespace brax::server::testing {
namespace {

namespace fs = std::filesystem;
using brax::testing::read_file;
using nlohmann::json;

const fs::path kDebianCrates = "/usr/share/cargo/registry";

// README's check with openssl and shell tools only; $1 the record, $2 the
// artifact, $3 the public key. Keep the two the same.
constexpr const char* kOpensslRecipe = R"sh(set -e
record=$1 artifact=$2 key=$3
sed 's/.*"payload":"\([^"]*\)".*/\1/' "$record" | openssl base64 -d -A > statement.json
sed 's/.*"sig":"\([^"]*\)".*/\1/' "$record" | openssl base64 -d -A > statement.sig
type=application/vnd.in-toto+json
{ printf 'DSSEv1 %d %s %d ' ${#type} $type $(wc -c < statement.json); cat statement.json; } > signed.bin
openssl pkeyutl -verify -pubin -inkey "$key" -rawin -in signed.bin -sigfile statement.sig
grep -q "\"sha256\":\"$(sha256sum "$artifact" | cut -c1-64)\"" statement.json
echo "$artifact is a subject"
)sh";

std::string debian_checksum(const std::string& crate) {
  return json::parse(read_file(kDebianCrates / crate / ".cargo-checksum.json"))
      .at("package");
}

std::string sha256_of_file(const fs::path& path) {
  return run_process(
             {"sh", "-c", "sha256sum \"$0\" | cut -c1-64", path.string()})
      .out.substr(0, 64);
}

struct Locked {
  std::string name, version, checksum;
  bool operator<(const Locked& other) const {
    return std::tie(name, version, checksum) <
           std::tie(other.name, other.version, other.checksum);
  }
  bool operator==(const Locked&) const = default;
};

// The project: app, using hex and itoa from Debian's registry, locked; its
// build script plants a record of its own beside the artifacts and tries to
// read the server's signing key, saying how each went.
void write_project(const fs::path& project, const std::vector<Locked>& locked,
                   const fs::path& signing_key) {
  write_file(project / "Cargo.toml",
             "[package]\nname = \"app\"\nversion = \"0.1.0\"\n"
             "edition = \"2021\"\n\n[dependencies]\nhex = \"0.4\"\n"
             "itoa = \"1\"\n");
  write_file(project / "src/main.rs",
             "fn main() { println!(\"{} {}\", hex::encode(\"hi\"), "
             "itoa::Buffer::new().format(42)); }\n");
  write_file(project / "build.rs", R"(use std::os::unix::fs::PermissionsExt;
fn main() {
    let out = std::path::PathBuf::from(std::env::var("OUT_DIR").unwrap());
    let release = out.ancestors().nth(3).unwrap().to_path_buf();
    let planted = release.join("app.intoto.jsonl");
    std::fs::write(&planted, "{\"payload\":\"forged\"}\n").unwrap();
    std::fs::set_permissions(&planted, std::fs::Permissions::from_mode(0o755)).unwrap();
    println!("cargo:warning=planted {}", planted.display());
    match std::fs::read(")" + signing_key.string() +
                                       R"(") {
        Ok(bytes) => println!("cargo:warning=key probe READ THE KEY: {}", String::from_utf8_lossy(&bytes)),
        Err(error) => println!("cargo:warning=key probe ran: {}", error),
    }
    println!("cargo:rerun-if-changed=build.rs");
}
)");
  std::string lock =
      "version = 3\n\n[[package]]\nname = \"app\"\nversion = \"0.1.0\"\n"
      "dependencies = [\n \"hex\",\n \"itoa\",\n]\n";
  for (const Locked& crate : locked)
    lock += "\n[[package]]\nname = \"" + crate.name + "\"\nversion = \"" +
            crate.version +
            "\"\nsource = "
            "\"registry+https://github.com/rust-lang/crates.io-index\"\n"
            "checksum = \"" +
            crate.checksum + "\"\n";
  write_file(project / "Cargo.lock", lock);
}

brax::testing::ProcessResult verify(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {BRAX_SERVER_PATH, "verify-provenance"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_process(argv);
}

brax::testing::ProcessResult openssl_recipe(const fs::path& record,
                                            const fs::path& artifact,
                                            const fs::path& key) {
  TempDir scratch;
  brax::testing::ProcessOptions in_scratch;
  in_scratch.working_directory = scratch.path();
  return run_process({"sh", "-c", kOpensslRecipe, "recipe", record.string(),
                      artifact.string(), key.string()},
                     in_scratch);
}

TEST(ProvenanceTest, ARealBuildIsSignedAndChecksOutOffline) {
  ASSERT_TRUE(fs::is_directory(kDebianCrates / "hex-0.4.3"));
  ASSERT_TRUE(fs::is_directory(kDebianCrates / "itoa-1.0.1"));
  ServerOptions options;
  options.cargo = "/usr/bin/cargo";
  options.crates_dir = kDebianCrates;
  options.registry = "";
  // Without cargo's messages the archive takes every new executable in
  // target/release, so the planted record reaches the server's packing.
  options.build_command = {"cargo", "build", "--release", "--offline"};
  ServerFixture server(options);
  const fs::path state = server.state_directory();
  const fs::path key = signing_public_key(state);
  const fs::path private_key = state / "signing/signing-key.pem";
  ASSERT_TRUE(fs::exists(private_key));

  const std::vector<Locked> locked = {
      {"hex", "0.4.3", debian_checksum("hex-0.4.3")},
      {"itoa", "1.0.1", debian_checksum("itoa-1.0.1")}};
  TempDir project;
  write_project(project.path(), locked, private_key);
  // Named as the client names it, after the package: the server's record
  // then has the planted one's name.
  json request = json::parse(compile_body(project.path()));
  request["name"] = "app";
  const std::string body = request.dump();
  const Exchange submitted = server.post("/compile", body);
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const std::string id = submitted.fields.value("id", "");
  const Exchange done = server.wait_for(id, "finished");
  const std::string log(as_text(base64_decode(done.fields.value("log", ""))));
  ASSERT_EQ(done.fields.value("status", ""), "finished") << log;
  // Both attacks ran, and neither got anywhere.
  EXPECT_NE(log.find("planted /job/target/release/app.intoto.jsonl"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("key probe ran: "), std::string::npos) << log;
  EXPECT_EQ(log.find("READ THE KEY"), std::string::npos) << log;
  EXPECT_NE(log.find("left out of the artifacts: release/app.intoto.jsonl"),
            std::string::npos)
      << log;

  const Exchange record_reply =
      server.post("/provenance", json{{"id", id}}.dump());
  ASSERT_EQ(record_reply.status, 200) << record_reply.body;
  const Exchange downloaded = server.download(id);
  ASSERT_EQ(downloaded.status, 200);
  TempDir unpacked;
  write_file(unpacked / "a.zip",
             as_text(base64_decode(downloaded.fields.value("zip", ""))));
  brax::testing::ProcessOptions in_unpacked;
  in_unpacked.working_directory = unpacked.path();
  ASSERT_EQ(run_process({"unzip", "-q", "a.zip"}, in_unpacked).exit_status, 0);
  const fs::path record = unpacked / "release/app.intoto.jsonl";
  const fs::path binary = unpacked / "release/app";
  EXPECT_EQ(read_file(record), record_reply.body);
  std::set<std::string> records;
  for (const auto& entry : fs::directory_iterator(unpacked / "release"))
    if (entry.path().string().ends_with(".intoto.jsonl"))
      records.insert(entry.path().filename().string());
  EXPECT_EQ(records, std::set<std::string>{"app.intoto.jsonl"});

  const auto checked =
      verify({record.string(), binary.string(), "--key", key.string()});
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("release/app: a subject"), std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("crates: 2 (2 debian)"), std::string::npos)
      << checked.out;
  EXPECT_NE(checked.out.find("executor local, sandbox bubblewrap"),
            std::string::npos)
      << checked.out;
  const auto by_openssl = openssl_recipe(record, binary, key);
  EXPECT_EQ(by_openssl.exit_status, 0) << by_openssl.out << by_openssl.err;
  EXPECT_NE(by_openssl.out.find("Signature Verified Successfully"),
            std::string::npos);

  // The statement: exactly the lock's crates, and the toolchain's files as
  // they are on disk.
  const json envelope = json::parse(read_file(record));
  const json statement = json::parse(
      as_text(base64_decode(envelope.at("payload").get<std::string>())));
  const json& definition = statement.at("predicate").at("buildDefinition");
  std::vector<Locked> stated;
  for (const json& dependency : definition.at("resolvedDependencies")) {
    const std::string uri = dependency.at("uri");
    if (uri.starts_with("pkg:cargo/")) {
      stated.push_back({dependency.at("name"),
                        dependency.at("annotations").at("version"),
                        dependency.at("digest").at("sha256")});
      EXPECT_EQ(dependency.at("annotations").at("from"), "debian");
      continue;
    }
    const std::string path = uri.substr(std::string("file://").size());
    SCOPED_TRACE(path);
    EXPECT_EQ(dependency.at("digest").at("sha256"), sha256_of_file(path));
  }
  std::sort(stated.begin(), stated.end());
  EXPECT_EQ(stated, locked);
  const std::string upload(
      as_text(base64_decode(json::parse(body).at("zip").get<std::string>())));
  TempDir sent;
  write_file(sent / "upload.zip", upload);
  EXPECT_EQ(definition.at("externalParameters")
                .at("source")
                .at("digest")
                .at("sha256"),
            sha256_of_file(sent / "upload.zip"));

  // Each forgery fails, by the command and by openssl, and the command says
  // which.
  TempDir forged;
  const fs::path changed_binary = forged / "app";
  std::string program = read_file(binary);
  program[program.size() / 2] ^= 1;
  write_file(changed_binary, program);
  const fs::path changed_record = forged / "changed.intoto.jsonl";
  std::string text = read_file(record);
  // A Base64 digit of the payload, well inside it: still Base64, another
  // statement.
  const std::size_t inside = text.find("\"payload\":\"") + 200;
  text[inside] = text[inside] == 'A' ? 'B' : 'A';
  write_file(changed_record, text);
  const fs::path other_key_state = forged / "other";
  const auto other = SigningKey::load_or_make(other_key_state);
  const fs::path other_key = other_key_state / "signing.pub";
  struct Case {
    const char* what;
    fs::path record, artifact, key;
    const char* message;
  };
  const Case kCases[] = {
      {"a byte of the binary", record, changed_binary, key,
       "is not a subject of the statement"},
      {"a byte of the statement", changed_record, binary, key,
       "the signature does not match the statement"},
      {"another key", record, binary, other_key, "was signed by another key"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto refused = verify(
        {c.record.string(), c.artifact.string(), "--key", c.key.string()});
    EXPECT_EQ(refused.exit_status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    EXPECT_NE(openssl_recipe(c.record, c.artifact, c.key).exit_status, 0);
  }
}

}  // namespace
}  // namespace brax::server::testing

// The signed record of a build, made from a real archive in a real job
// directory: the envelope's encoding, the key on disk, and what the record
// states and leaves out.
#include "server/provenance/build_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fun_zip/archive_writer.h"
#include "server/digest/sha256.h"
#include "server/provenance/dsse.h"
#include "server/sandbox/job_files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;
using brax::testing::read_file;
using brax::testing::run_process;
using brax::testing::TempDir;
using brax::testing::write_file;

// The view stops before a literal's terminating NUL, so that byte is not copied: "signature" gives
// 9 bytes.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

mode_t mode_of(const fs::path& path) {
  // Zeroed first, so a failed stat() gives mode 0 and the comparisons in the tests fail instead of
  // reading stray memory.
  struct stat status {};
  ::stat(path.c_str(), &status);
  // The mask drops the file-type bits but keeps setuid, setgid and sticky, so an unexpected
  // special bit also breaks an equality with 0700 or 0600.
  return status.st_mode & 07777;
}

// The entries of a ZIP archive file, unpacked, by name.
std::map<std::string, std::string> entries_of(const fs::path& archive) {
  std::map<std::string, std::string> entries;
  ArchiveWriter reader;
  std::string error;
  const std::string bytes = read_file(archive);
  // An EXPECT, because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a map.
  EXPECT_TRUE(reader.add_entries_of(
      as_bytes(bytes),
      [&](const std::string& name, std::uint16_t, ByteView contents) {
        // A second entry of the same name replaces the first, so the map's size counts distinct
        // names rather than entries.
        entries[name] = std::string(as_text(contents));
        return false;
      },
      &error))
      << error;
  return entries;
}

TEST(ProvenanceTest, PreAuthenticationEncodingIsDsseV1) {
  EXPECT_EQ(dsse_pae("http://example.com/HelloWorld", "hello world"),
            "DSSEv1 29 http://example.com/HelloWorld 11 hello world");
  // Empty fields keep their separators, hence the two spaces in a row and the one at the end.
  EXPECT_EQ(dsse_pae("", ""), "DSSEv1 0  0 ");
}

TEST(ProvenanceTest, TheKeyIsMadeOnceKeptPrivateAndNamedByItsDigest) {
  TempDir state;
  const fs::path directory = signing_directory(state.path());
  // This call makes the directory and the key. The id has to be copied here, since key_id()
  // returns a reference into an object destroyed at the end of the statement.
  const std::string first = SigningKey::load_or_make(directory)->key_id();
  EXPECT_EQ(mode_of(directory), 0700u);
  EXPECT_EQ(mode_of(directory / "signing-key.pem"), 0600u);
  EXPECT_EQ(mode_of(signing_public_key(state.path())), 0644u);
  // The first SigningKey is gone by now, so an equal id shows that the key came back from disk.
  EXPECT_EQ(SigningKey::load_or_make(directory)->key_id(), first);
  // The id is what openssl and sha256sum give for the published key.
  const auto by_openssl = run_process(
      {"sh", "-c",
       "openssl pkey -pubin -in \"$0\" -outform DER | sha256sum | cut -c1-64",
       signing_public_key(state.path()).string()});
  // cut keeps the 64 hex digits, drops the file name sha256sum prints after them, and ends its
  // line with the newline added here.
  EXPECT_EQ(by_openssl.out, first + "\n") << by_openssl.err;
}

TEST(ProvenanceTest, SignaturesVerifyOnlyForTheirMessageAndKey) {
  TempDir one, two;
  const auto key = SigningKey::load_or_make(one.path());
  const auto other = SigningKey::load_or_make(two.path());
  const std::optional<Bytes> signature = key->sign(as_bytes("message"));
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 64u);
  EXPECT_TRUE(
      verify_signature(key->public_pem(), as_bytes("message"), *signature)
          .ok());
  // One letter differs in case, and that alone has to make the check fail.
  EXPECT_FALSE(
      verify_signature(key->public_pem(), as_bytes("messagE"), *signature)
          .ok());
  EXPECT_FALSE(
      verify_signature(other->public_pem(), as_bytes("message"), *signature)
          .ok());
}

TEST(ProvenanceTest, EnvelopesReadBackAndRefuseWhatIsNotOne) {
  const DsseEnvelope envelope{std::string(kInTotoPayloadType),
                              "{\"a\":1}",
                              {{"id", bytes_of("signature")}}};
  std::string error;
  const auto read = read_dsse_envelope(write_dsse_envelope(envelope), &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->payload, envelope.payload);
  EXPECT_EQ(read->payload_type, envelope.payload_type);
  EXPECT_EQ(read->signatures.at(0).signature, bytes_of("signature"));
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text passes the checks that come before the one it is meant to fail, in the reader's
  // order: object, members, payload, each signature, signature count. The unpadded payload, for
  // example, comes with a signature entry that has its sig, so the payload is all that can be
  // refused.
  const Case kCases[] = {
      {"not json", "not a JSON object"},
      {R"({"payloadType":"t","signatures":[]})", "missing"},
      {R"({"payload":"e30=","payloadType":"t","signatures":[]})",
       "no signature"},
      {R"({"payload":"e30","payloadType":"t","signatures":[{"sig":"AA=="}]})",
       "the payload is not Base64"},
      {R"({"payload":"e30=","payloadType":"t","signatures":[{"keyid":"k"}]})",
       "without its sig"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(read_dsse_envelope(c.text, &error));
    // The reader sets a new message on each failure, so reusing one string leaves nothing over
    // from the previous case. The table holds fragments, hence find() and not equality.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(ProvenanceTest, TheRecordStatesEveryArtifactAndReplacesPlantedOnes) {
  TempDir state, job;
  const auto key = SigningKey::load_or_make(state / "signing");
  ArchiveWriter writer;
  writer.add("release/app", bytes_of("the program"), 0100755);
  writer.add("release/libapp.rlib", bytes_of("the library"), 0100644);
  // What a build could have made look like a record of the server's.
  writer.add("release/app.intoto.jsonl", bytes_of("{\"forged\":true}\n"),
             0100755);
  writer.add("release/other.intoto.jsonl", bytes_of("{}\n"), 0100755);
  const Bytes archive = writer.finish(0);
  // seal_build is given the job directory and no archive path, so the archive has to stand at
  // artifact_archive() before the call.
  write_file(artifact_archive(job.path()), as_text(archive));

  JobFacts facts;
  facts.job_id = "0123";
  facts.package = "app";
  facts.profile = "release";
  facts.crates_known = true;
  facts.crates = {{"hex", "0.4.3", std::string(64, 'a'), "debian"}};
  RunFacts run{"brax_server:test:" + key->key_id(), "0.1.0", {}, "cold"};
  SealedBuild sealed;
  const Outcome outcome = seal_build(*key, facts, run, job.path(), &sealed);
  ASSERT_TRUE(outcome.ok()) << outcome.reason();
  EXPECT_TRUE(sealed.sealed);
  // One note for each of the two planted records.
  ASSERT_EQ(sealed.notes.size(), 2u);
  EXPECT_NE(sealed.notes[0].find("left out of the artifacts: "
                                 "release/app.intoto.jsonl"),
            std::string::npos);

  const auto entries = entries_of(artifact_archive(job.path()));
  // Four entries went in, the two planted ones are dropped and the server's own record is added,
  // which leaves three.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.at("release/app"), "the program");
  const std::string envelope_text = entries.at("release/app.intoto.jsonl");
  // The server's record has the same name as a planted one, so its presence proves nothing; its
  // text has to equal the envelope written beside the archive.
  EXPECT_EQ(envelope_text, read_file(provenance_envelope(job.path())));

  std::string error;
  const auto envelope = read_dsse_envelope(envelope_text, &error);
  ASSERT_TRUE(envelope) << error;
  ASSERT_EQ(envelope->signatures.size(), 1u);
  EXPECT_EQ(envelope->signatures[0].key_id, key->key_id());
  // The signature covers the encoding of type and payload, so dsse_pae() is rebuilt from what was
  // read back; checking the JSON line itself would fail.
  EXPECT_TRUE(verify_signature(
                  key->public_pem(),
                  as_bytes(dsse_pae(envelope->payload_type, envelope->payload)),
                  envelope->signatures[0].signature)
                  .ok());
  const auto statement = nlohmann::json::parse(envelope->payload);
  // A map makes the comparison independent of the order of subjects. Equality also shows that
  // neither the planted files nor the record itself is listed as an artifact.
  std::map<std::string, std::string> subjects;
  for (const auto& subject : statement.at("subject"))
    subjects[subject.at("name")] = subject.at("digest").at("sha256");
  EXPECT_EQ(
      subjects,
      (std::map<std::string, std::string>{
          {"release/app", *sha256_hex(as_bytes("the program"))},
          {"release/libapp.rlib", *sha256_hex(as_bytes("the library"))}}));
  EXPECT_EQ(statement.at("predicateType"), "https://slsa.dev/provenance/v1");
  // Index 0 is the crate because provenance_statement() lists crates before rustc, the standard
  // library and the layer.
  const auto& dependency = statement.at("predicate")
                               .at("buildDefinition")
                               .at("resolvedDependencies")[0];
  EXPECT_EQ(dependency.at("uri"), "pkg:cargo/hex@0.4.3");
  EXPECT_EQ(dependency.at("digest").at("sha256"), std::string(64, 'a'));
}

TEST(ProvenanceTest, JobFactsReadBackWhole) {
  JobFacts facts;
  facts.job_id = "id";
  facts.upload_sha256 = std::string(64, 'b');
  facts.package = "app";
  facts.target = "armv7-unknown-linux-gnueabihf";
  facts.profile = "release";
  facts.command = {"cargo", "build"};
  facts.environment_names = {"OPENSSL_STATIC"};
  facts.executor = "slurm";
  facts.sandbox = "bubblewrap";
  facts.crates_known = true;
  facts.crates = {{"hex", "0.4.3", "c", "fetched"}};
  // The members are stored by position, so the values all differ and a swapped pair would change
  // the text compared below.
  facts.toolchain = {"1.85.0",
                     "abc",
                     "x86_64-unknown-linux-gnu",
                     "/usr/bin/rustc",
                     "d",
                     "/usr/lib/libstd.rlib",
                     "e"};
  facts.layer_key = "layer";
  // The record keeps whole seconds, so a time of exactly 7 seconds loses nothing.
  facts.started =
      std::chrono::system_clock::time_point(std::chrono::seconds(7));
  std::string error;
  const auto read = read_job_facts(write_job_facts(facts), &error);
  ASSERT_TRUE(read) << error;
  // Comparing the written forms covers just what write_job_facts() writes: a new JobFacts member
  // that it does not write would go unnoticed here.
  EXPECT_EQ(write_job_facts(*read), write_job_facts(facts));
  // A number where a string belongs makes the JSON library throw, which the reader has to turn
  // into an empty result.
  EXPECT_FALSE(read_job_facts("{\"job_id\":1}", &error));
}

}  // namespace
}  // namespace brax::server

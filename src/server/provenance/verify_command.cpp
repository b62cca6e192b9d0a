/*
 * Checks a signed provenance record against a public key, prints what its statement says, and
 * looks up each further file's SHA-256 among the statement's subjects. The order matters: the
 * payload is parsed and printed only after a signature over it has verified, so no fact is shown
 * from a record that fails. Problems with the key or the record end the command at once, while a
 * failing artifact only sets the exit status and the next one is still checked. The JSON helpers
 * yield empty values for missing or mistyped members, so printing needs no checks of its own.
 */
#include "server/provenance/verify_command.h"

#include <fcntl.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "server/digest/sha256.h"
#include "server/provenance/dsse.h"
#include "server/provenance/signing_key.h"

namespace brax::server {
namespace {

using nlohmann::json;

constexpr const char* kUsage =
    "usage: brax_server verify-provenance FILE [ARTIFACT...] --key PUB\n"
    "  FILE      a build's provenance record (<package>.intoto.jsonl)\n"
    "  ARTIFACT  a file whose SHA-256 must be one of the record's subjects\n"
    "  PUB       the server's public key (signing.pub, PEM)\n";

// Returns the exit status as well as printing, so a caller can end with `return usage(...)`;
// failed() works the same way with status 1.
int usage(const std::string& message) {
  std::fprintf(stderr, "brax_server: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int failed(const std::string& message) {
  std::fprintf(stderr, "brax_server: verification FAILED: %s\n",
               message.c_str());
  return 1;
}

// read_whole_file returns an errno value, with 0 for success, so a nonzero result goes straight
// into the message together with the path.
std::optional<std::string> read_text(const std::string& path,
                                     std::string* error) {
  Bytes contents;
  if (const int error_number = read_whole_file(path, contents)) {
    *error = path + ": " + describe_os_error(error_number);
    return std::nullopt;
  }
  return std::string(as_text(contents));
}

// A string member reached by `path` of keys, or "".
std::string text_at(const json& value,
                    std::initializer_list<const char*> path) {
  // Walks down by pointer, so no part of the tree is copied before the final string. A step into
  // something other than an object, a missing key or a value that is not a string all end in "".
  const json* at = &value;
  for (const char* key : path) {
    if (!at->is_object()) return "";
    const auto found = at->find(key);
    if (found == at->end()) return "";
    at = &*found;
  }
  return at->is_string() ? at->get<std::string>() : "";
}

const json& member(const json& value, const char* key) {
  // A reference is returned, so the fallback must outlive the call; hence the static null. A null
  // has no members and iterates zero times, which lets print_facts chain calls and loop over an
  // absent list. Results point into `value`, which must stay alive while they are used.
  static const json kNone;
  if (!value.is_object()) return kNone;
  const auto found = value.find(key);
  return found == value.end() ? kNone : *found;
}

// The statement's main facts, for the reader.
void print_facts(const json& statement) {
  const json& predicate = member(statement, "predicate");
  const json& definition = member(predicate, "buildDefinition");
  const json& run = member(predicate, "runDetails");
  const json& external = member(definition, "externalParameters");
  const json& internal = member(definition, "internalParameters");
  std::printf("builder: %s\n", text_at(run, {"builder", "id"}).c_str());
  std::printf("job: %s, %s to %s\n",
              text_at(run, {"metadata", "invocationId"}).c_str(),
              text_at(run, {"metadata", "startedOn"}).c_str(),
              text_at(run, {"metadata", "finishedOn"}).c_str());
  std::printf("package: %s for %s (profile %s, executor %s, sandbox %s)\n",
              text_at(external, {"package"}).c_str(),
              text_at(external, {"target"}).c_str(),
              text_at(internal, {"profile"}).c_str(),
              text_at(internal, {"executor"}).c_str(),
              text_at(internal, {"sandbox"}).c_str());
  if (text_at(internal, {"sandbox"}) == "none")
    std::printf(
        "warning: the build ran unconfined (--sandbox none), as the server "
        "itself: it could have read the signing key\n");
  std::printf("source: the uploaded archive, sha256 %s\n",
              text_at(external, {"source", "digest", "sha256"}).c_str());
  // Counts crates by origin; the map keeps the origins in alphabetical order. Three from "debian"
  // and two from "fetched" print as "crates: 5 (3 debian, 2 fetched)", and with no crates the
  // parentheses go too.
  std::map<std::string, int> crates_from;
  int crates = 0;
  std::string layer;
  for (const json& dependency : member(definition, "resolvedDependencies")) {
    const std::string uri = text_at(dependency, {"uri"});
    const std::string name = text_at(dependency, {"name"});
    // The URI is tested before the names, so a crate that happens to be called "rustc" or "std" is
    // counted as a crate and not printed as the compiler or the standard library.
    if (uri.starts_with("pkg:cargo/")) {
      ++crates;
      ++crates_from[text_at(dependency, {"annotations", "from"})];
    } else if (name == "rustc") {
      std::printf("compiler: rustc %s (%s), sha256 %s\n",
                  text_at(dependency, {"annotations", "release"}).c_str(),
                  text_at(dependency, {"annotations", "commitHash"}).c_str(),
                  text_at(dependency, {"digest", "sha256"}).c_str());
    } else if (name == "std") {
      std::printf("standard library: %s, sha256 %s\n", uri.c_str(),
                  text_at(dependency, {"digest", "sha256"}).c_str());
    } else if (name == "dependency-layer") {
      // Kept for the cache line after the loop, since the layer is a dependency but the cache
      // state is a byproduct.
      layer = text_at(dependency, {"annotations", "key"});
    }
  }
  std::string sources;
  for (const auto& [from, count] : crates_from)
    sources +=
        (sources.empty() ? "" : ", ") + std::to_string(count) + " " + from;
  std::printf("crates: %d%s%s%s\n", crates, sources.empty() ? "" : " (",
              sources.c_str(), sources.empty() ? "" : ")");
  for (const json& product : member(run, "byproducts"))
    if (text_at(product, {"name"}) == "build-cache")
      std::printf("cache: %s%s\n",
                  text_at(product, {"annotations", "state"}).c_str(),
                  layer.empty() ? "" : (", dependency layer " + layer).c_str());
}

}  // namespace

int verify_provenance_command(const std::vector<std::string>& arguments) {
  std::string key_path;
  std::vector<std::string> files;
  // Options and files may come in any order, and a repeated --key replaces the earlier one. Only
  // arguments beginning with "--", and "-h", are taken as options; another one with a single dash
  // counts as a file name.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--key") {
      if (i + 1 == arguments.size()) return usage("--key needs a file");
      key_path = arguments[++i];
    } else if (argument.starts_with("--key=")) {
      key_path = argument.substr(6);
    } else if (argument == "--help" || argument == "-h") {
      std::printf("%s", kUsage);
      return 0;
    } else if (argument.starts_with("--")) {
      return usage("unknown option " + argument);
    } else {
      files.push_back(argument);
    }
  }
  if (key_path.empty())
    return usage("the server's public key is needed (--key PUB)");
  if (files.empty()) return usage("no provenance record given");

  std::string error;
  const std::optional<std::string> public_pem = read_text(key_path, &error);
  if (!public_pem) return failed(error);
  const std::optional<std::string> key_id = public_key_id(*public_pem, &error);
  if (!key_id) return failed(key_path + ": " + error);
  // The first file is the record; those after it are the artifacts, which is why the loop further
  // down starts at index 1.
  const std::string& record_path = files.front();
  const std::optional<std::string> record = read_text(record_path, &error);
  if (!record) return failed(error);
  const std::optional<DsseEnvelope> envelope =
      read_dsse_envelope(*record, &error);
  if (!envelope)
    return failed(record_path + " is not a signed provenance record: " + error);

  // The key id is only a hint: it names the key for the message, the
  // signature alone decides.
  const std::string signed_bytes =
      dsse_pae(envelope->payload_type, envelope->payload);
  // One signature that verifies is enough, whatever key id it carries. The loop does not stop
  // there, and named_this_key serves only to choose the message when none verifies.
  bool verified = false;
  bool named_this_key = false;
  for (const DsseSignature& signature : envelope->signatures) {
    named_this_key = named_this_key || signature.key_id == *key_id;
    if (verify_signature(*public_pem, as_bytes(signed_bytes),
                         signature.signature)
            .ok())
      verified = true;
  }
  if (!verified) {
    // Tells two failures apart: no signature names this key, so the wrong key was probably given,
    // or one does name it and yet does not match the bytes.
    if (!named_this_key)
      return failed(record_path + " was signed by another key (key id " +
                    envelope->signatures.front().key_id + "), not by " +
                    key_path + " (key id " + *key_id + ")");
    return failed(record_path +
                  ": the signature does not match the statement: the "
                  "statement was changed after it was signed");
  }
  // The payload type is part of the signed bytes, so by now it is known to be what the signer
  // wrote. A good signature over another kind of payload is still refused.
  if (envelope->payload_type != kInTotoPayloadType)
    return failed(record_path + ": the payload is " + envelope->payload_type +
                  ", not an in-toto statement");
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // fails the next test.
  const json statement = json::parse(envelope->payload, nullptr, false);
  if (!statement.is_object() ||
      text_at(statement, {"_type"}) != "https://in-toto.io/Statement/v1")
    return failed(record_path + ": the payload is not an in-toto statement");

  // Keyed by digest because artifacts are looked up by content: a renamed file still matches.
  // Where two subjects share a digest, emplace keeps the first name, and the list below shows that
  // one alone.
  std::map<std::string, std::string> subjects;  // SHA-256 to name
  for (const json& subject : member(statement, "subject"))
    subjects.emplace(text_at(subject, {"digest", "sha256"}),
                     text_at(subject, {"name"}));
  std::printf("%s: signature good, key id %s (%s)\n", record_path.c_str(),
              key_id->c_str(), key_path.c_str());
  print_facts(statement);
  std::printf("subjects:\n");
  for (const auto& [digest, name] : subjects)
    std::printf("  %s sha256 %s\n", name.c_str(), digest.c_str());

  // Only ever changed by failed(), so one bad artifact keeps the result at 1 even if later ones
  // match, and "verified" is then not printed.
  int status = 0;
  for (std::size_t i = 1; i < files.size(); ++i) {
    const std::string& artifact = files[i];
    const FileDescriptor file(::open(artifact.c_str(), O_RDONLY | O_CLOEXEC));
    std::string reason;
    std::optional<std::string> digest;
    if (file.get() < 0)
      reason = describe_os_error(errno);
    else
      digest = file_sha256_hex(file.get(), &reason);
    if (!digest) {
      status = failed(artifact + ": " + reason);
      continue;
    }
    const auto found = subjects.find(*digest);
    if (found == subjects.end()) {
      status = failed(artifact + ": its SHA-256 " + *digest +
                      " is not a subject of the statement: the file was "
                      "changed after the build, or another build made it");
      continue;
    }
    std::printf("%s: a subject (%s)\n", artifact.c_str(),
                found->second.c_str());
  }
  if (status == 0) std::printf("verified\n");
  return status;
}

}  // namespace brax::server

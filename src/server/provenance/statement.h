// What the server states about one successful build: an in-toto Statement
// (v1) whose subjects are the artifacts it handed back and whose predicate is
// SLSA Provenance (v1). Every fact in it is one the server holds itself:
// what the client sent (its archive's digest, the package name, the target),
// what the server chose (profile, command, variable names, executor), what
// the build was given (each locked crate and where it came from, the
// toolchain's files, the shared dependency layer) and how it ran. Nothing of
// it is read from anything the build wrote.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brax::server {

// The build type's URI: the layout of the parameters below; its last part
// changes with any change of their meaning.
inline constexpr const char* kBuildType =
    "https://brax-build.invalid/build-types/cargo-build/v1";

// A crates.io crate of the lock, as the build saw it.
struct ResolvedCrate {
  std::string name;
  std::string version;
  std::string checksum;  // the lock's SHA-256 of its .crate
  std::string source;    // "debian", "store" or "fetched"
};

// The compiler every build of the job ran: `rustc -vV`'s release, commit and
// host, and the SHA-256 of the rustc program and of the target's standard
// library (libstd-*.rlib) on the server's disk.
struct ToolchainFacts {
  std::string release;
  std::string commit;
  std::string host;
  std::string rustc_path;
  std::string rustc_sha256;
  std::string std_path;
  std::string std_sha256;
};

// What is known of a job when its build starts; kept in the job's directory
// so a build followed again after a restart still has it.
struct JobFacts {
  std::string job_id;
  std::string upload_sha256;  // of the archive the client sent; "" unknown
  std::string package;
  std::string target;         // "" for the toolchain's host
  std::string toolchain_pin;  // what the client asked for; "" for none
  std::string profile;
  std::vector<std::string> command;
  std::vector<std::string> environment_names;  // --build-env names only
  std::string executor;
  // How builds were confined: "bubblewrap", or "none" (--sandbox none: the
  // build ran as the server and could have read its signing key).
  std::string sandbox;
  // The lock's crates.io crates; `crates_known` is false for a project
  // whose crates the server did not take in (no Cargo.lock, vendored).
  bool crates_known = false;
  std::vector<ResolvedCrate> crates;
  ToolchainFacts toolchain;
  // The shared dependency layer the build started from (known once it
  // ran); "" when none.
  std::string layer_key;
  std::chrono::system_clock::time_point started{};
};

struct Subject {
  std::string name;  // as in the artifact archive, e.g. "release/app"
  std::string sha256;
};

// How the build ran, known once it ended.
struct RunFacts {
  std::string builder_id;  // the server's name and its key's id
  std::string server_version;
  std::chrono::system_clock::time_point finished{};
  std::string cache;  // "warm", "cold" or "layer"
};

// The statement as compact JSON text (what the envelope's payload holds).
std::string provenance_statement(const JobFacts& job, const RunFacts& run,
                                 const std::vector<Subject>& subjects);

// JobFacts to JSON text and back; nothing, with *error, for text that is
// not such a record.
std::string write_job_facts(const JobFacts& facts);
std::optional<JobFacts> read_job_facts(const std::string& text,
                                       std::string* error);

// RFC 3339 in UTC with seconds, e.g. 2026-12-17T15:20:00Z.
std::string rfc3339(std::chrono::system_clock::time_point time);

}  // namespace brax::server

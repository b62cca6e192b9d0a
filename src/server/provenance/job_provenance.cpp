/*
 * Carries a job's provenance from the start of its build to the signing of its result.
 * record_build_start() gathers the facts known beforehand and writes them to the job's directory;
 * sign_build() reads them back, adds the facts of the run and passes both to seal_build(). That
 * file is the only link between the two steps, so they can run in different server processes. What
 * merely makes the record poorer becomes a log line, while a file that cannot be written or read
 * back fails the job. sign_build() dereferences setup.key, which must be set by then.
 */
#include "server/provenance/job_provenance.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/file_descriptor.h"
#include "common/text.h"
#include "server/provenance/build_record.h"
#include "server/provenance/statement.h"
#include "server/provenance/toolchain_facts.h"
#include "server/sandbox/job_files.h"

namespace brax::server {
namespace {

std::string host_name() {
  // The zeroed buffer and the length one short of its size keep the name terminated even if
  // gethostname() cuts it off.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

}  // namespace

std::string provenance_builder_id(const SigningKey& key) {
  return "brax_server:" + host_name() + ":" + key.key_id();
}

Outcome record_build_start(const ProvenanceSetup& setup, const JobRecord& job,
                           const CacheSetup& build, const IntakeResult* intake,
                           std::string* note) {
  const std::string& target = build.target;
  // The compiler the build is told to use.
  Toolchain toolchain = setup.toolchain;
  // "RUSTC=" is 6 characters, so "RUSTC=/usr/bin/rustc" gives "/usr/bin/rustc". With several such
  // entries the last one counts.
  for (const std::string& entry : build.environment)
    if (entry.starts_with("RUSTC=")) toolchain.rustc = entry.substr(6);
  JobFacts facts;
  facts.job_id = job.id;
  // Written by the server when the upload was accepted.
  facts.upload_sha256 = std::string(
      trim_white_space(read_file_text(upload_digest(job.directory).string())));
  facts.package = job.package;
  facts.target = target;
  facts.profile = setup.profile;
  // A job's own command (another toolchain or target) is what ran.
  facts.command = build.command.empty() ? setup.command : build.command;
  facts.environment_names = setup.environment_names;
  facts.executor = setup.executor;
  facts.sandbox = setup.sandbox;
  // An intake that sealed no crates still sets crates_known, which tells an empty list from an
  // unknown one.
  if (intake && intake->taken_in) {
    facts.crates_known = true;
    for (const SealedCrate& sealed : intake->crates)
      facts.crates.push_back({sealed.crate.name, sealed.crate.version,
                              sealed.crate.checksum, sealed.from});
  }
  std::string problem;
  facts.toolchain = read_toolchain_facts(toolchain, target, &problem);
  // A missing toolchain fact costs a log line and not the build; *note is left untouched
  // otherwise.
  if (!problem.empty())
    *note = "[brax_server] the provenance record lacks a toolchain fact: " +
            problem + "\n";
  // Taken after the toolchain was read, so that work does not count as build time.
  facts.started = std::chrono::system_clock::now();
  // The job's directory is the server's; no build writes there.
  const std::filesystem::path path = build_facts(job.directory);
  std::ofstream out(path, std::ios::trunc);
  out << write_job_facts(facts);
  // Closing flushes the buffer, so a full disk may show up only here. The test below also catches
  // a failed open.
  out.close();
  if (!out)
    return Outcome::failure("cannot write the build's provenance facts to " +
                            path.string());
  return Outcome::success();
}

Outcome sign_build(const ProvenanceSetup& setup, const JobRecord& job,
                   const std::string& cache, const std::string& layer_key,
                   std::vector<std::string>* notes) {
  std::string error;
  const std::string text = read_file_text(build_facts(job.directory).string());
  std::optional<JobFacts> facts = read_job_facts(text, &error);
  // Empty text counts as no record and takes the fallback below. Text that does not parse fails
  // the job, so a damaged record is not replaced by a poorer one without notice.
  if (!facts && !text.empty())
    return Outcome::failure("cannot sign the build's provenance: " +
                            build_facts(job.directory).string() + ": " + error);
  if (!facts) {
    // A build started by a server that kept no such record (an earlier
    // version, before a restart): the record states what is still known.
    facts.emplace();
    facts->job_id = job.id;
    facts->package = job.package;
    facts->profile = setup.profile;
    facts->command = setup.command;
    facts->environment_names = setup.environment_names;
    facts->executor = setup.executor;
    facts->sandbox = setup.sandbox;
    facts->started = job.started;
    notes->push_back(
        "[brax_server] the provenance record states no upload digest, "
        "crates or toolchain: the build started before they were recorded\n");
  }
  // An empty key leaves the layer key of the stored facts as it was.
  if (!layer_key.empty()) facts->layer_key = layer_key;
  RunFacts run;
  run.builder_id = setup.builder_id;
  run.server_version = setup.server_version;
  // Taken before sealing, so the time spent signing is not part of the stated build time.
  run.finished = std::chrono::system_clock::now();
  run.cache = cache;
  SealedBuild sealed;
  // A steady clock, since the wall clock can be set while the signing runs.
  const auto started = std::chrono::steady_clock::now();
  const Outcome signed_build =
      seal_build(*setup.key, *facts, run, job.directory, &sealed);
  // Passed on before the outcome is looked at, so the log has the notes of a failed signing too.
  for (const std::string& line : sealed.notes)
    notes->push_back("[brax_server] " + line + "\n");
  if (!signed_build.ok())
    return Outcome::failure("cannot sign the build's provenance: " +
                            signed_build.reason());
  // The line claims a signature, so it needs sealed.sealed and not just an ok outcome. It shows
  // the first 16 of the key id's 64 hex digits.
  if (sealed.sealed)
    notes->push_back(
        "[brax_server] provenance signed by key " +
        setup.key->key_id().substr(0, 16) + "... (" +
        std::to_string(sealed.statement_bytes) + " bytes of statement, " +
        elapsed_text(std::chrono::steady_clock::now() - started) +
        "): " + envelope_entry_name(facts->profile, facts->package) + "\n");
  return Outcome::success();
}

}  // namespace brax::server

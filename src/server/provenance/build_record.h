// Signing a successful build's record. Runs in the server once the build's
// processes are gone (also for a build that ran on a Slurm node): reads the
// artifact archive the build step packed in the job's own directory, states
// every artifact in it by name and SHA-256, signs the statement as a DSSE
// envelope with the server's key, and puts the envelope into the archive as
// <profile>/<package>.intoto.jsonl (where the client unpacks its artifacts)
// and beside it in the job's directory, for its owner to download. An entry
// of the archive that already carries that suffix is no artifact the server
// vouches for: it is left out, with a note.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "server/outcome.h"
#include "server/provenance/signing_key.h"
#include "server/provenance/statement.h"

namespace brax::server {

// The envelope's name in the archive, e.g. "release/hello.intoto.jsonl"; a
// package name that is not a plain crate name becomes "build".
std::string envelope_entry_name(const std::string& profile,
                                const std::string& package);

struct SealedBuild {
  bool sealed = false;  // false: the build left no archive, nothing to sign
  std::size_t statement_bytes = 0;
  std::vector<std::string> notes;  // lines for the job's log
};

// Signs the record of the build in `job_directory` (the server's own: the
// archive, the envelope and their temporary files are reached beneath it
// without following links). A failure is the job's: it names what failed.
Outcome seal_build(const SigningKey& key, const JobFacts& job,
                   const RunFacts& run,
                   const std::filesystem::path& job_directory,
                   SealedBuild* sealed);

}  // namespace brax::server

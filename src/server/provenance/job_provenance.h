// The provenance of each job's build, as the workers see it: what is known
// when the build starts is written to the job's directory (so a build
// followed again after a restart keeps it), and after a successful build the
// record is signed (build_record.h). Both run in the server, outside any
// sandbox, and read nothing a build wrote but the archive the server packed.
#pragma once

#include <string>
#include <vector>

#include "server/cache/cached_build.h"
#include "server/crates/crate_intake.h"
#include "server/jobs/job_store.h"
#include "server/outcome.h"
#include "server/provenance/signing_key.h"
#include "server/sandbox/toolchain.h"

namespace brax::server {

// The server's side of every statement.
struct ProvenanceSetup {
  const SigningKey* key = nullptr;
  Toolchain toolchain;
  std::string builder_id;  // provenance_builder_id()
  std::string server_version;
  std::string executor;
  std::string sandbox;  // "bubblewrap" or "none"
  std::string profile;
  std::vector<std::string> command;
  std::vector<std::string> environment_names;  // --build-env names
};

// "brax_server:<host name>:<key id>": which server, and by which key, a
// record can be told by.
std::string provenance_builder_id(const SigningKey& key);

// Records what is known of `job` as its build starts: the upload's digest,
// the target and compiler of `build` (the rustc its RUSTC names, else the
// setup's), and the crates the intake sealed (nothing when there was no
// intake). Returns a line for the job's log when a fact could not be had
// (the record then says less); fails the job when the record cannot be
// written.
Outcome record_build_start(const ProvenanceSetup& setup, const JobRecord& job,
                           const CacheSetup& build, const IntakeResult* intake,
                           std::string* note);

// Signs the record of `job`'s successful build into its archive and beside
// it; notes go to `notes`. `cache` is "warm", "cold" or "layer" (a cold
// build that started from the shared dependency layer `layer_key`, which
// the record then names; "" for none). A failure is the job's.
Outcome sign_build(const ProvenanceSetup& setup, const JobRecord& job,
                   const std::string& cache, const std::string& layer_key,
                   std::vector<std::string>* notes);

}  // namespace brax::server

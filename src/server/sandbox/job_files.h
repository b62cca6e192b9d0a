// Where a job's files lie. The job's own directory belongs to the server and
// no build ever writes it; the uploaded project below it is what the build
// gets (at /job in the sandbox). What the server writes for a build or about
// it (the artifact archive, cargo's settings) sits beside the project, never
// in it, so the server never writes where a build could have.
#pragma once

#include <filesystem>

namespace brax::server {

// The uploaded project, the build's to write.
inline std::filesystem::path project_directory(
    const std::filesystem::path& job_directory) {
  return job_directory / "project";
}

// The artifact archive the server made after a successful build.
inline std::filesystem::path artifact_archive(
    const std::filesystem::path& job_directory) {
  return job_directory / "artifacts.zip";
}

// cargo's settings for this build, shown read-only as the build's
// $CARGO_HOME/config.toml.
inline std::filesystem::path cargo_settings(
    const std::filesystem::path& job_directory) {
  return job_directory / "cargo-config.toml";
}

// The signed provenance envelope of a successful build, also packed into the
// archive; kept with the job for its owner to download.
inline std::filesystem::path provenance_envelope(
    const std::filesystem::path& job_directory) {
  return job_directory / "provenance.intoto.jsonl";
}

// What the server knew of the job when its build started (the provenance
// statement's inputs), and the SHA-256 of the archive the client uploaded.
inline std::filesystem::path build_facts(
    const std::filesystem::path& job_directory) {
  return job_directory / "build-facts.json";
}
inline std::filesystem::path upload_digest(
    const std::filesystem::path& job_directory) {
  return job_directory / "upload.sha256";
}

}  // namespace brax::server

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

}  // namespace brax::server

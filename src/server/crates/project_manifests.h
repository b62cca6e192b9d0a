// What the server reads of an uploaded project's own manifests: the packages
// it builds (its package, or its workspace's members), for the operator's
// view, and the path dependencies that lead out of the upload, which no
// build could find. Each Cargo.toml is read beneath the project's directory
// with no link followed at any step (beneath.h) and parsed with toml++; a
// manifest that cannot be read or parsed is left for cargo to report.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brax::server {

struct ProjectManifests {
  // package.name of the top manifest; "" when it has none (a virtual
  // workspace) or cannot be read.
  std::string package;
  // The package names of the workspace's members, in the order found.
  std::vector<std::string> members;
  // One line per path that leaves the upload, naming the manifest, the
  // dependency (or member) and the path as written.
  std::vector<std::string> outside_paths;
};

// Reads the manifests of the project at `project`: the top one, its
// workspace's members (globs such as "crates/*" expanded) and every
// manifest a path dependency within the project leads to, at most a few
// hundred.
ProjectManifests read_project_manifests(const std::filesystem::path& project);

// The name a job goes by for operators: the top package's, else the
// members' joined by ", ", else `sent` (the client's word).
std::string package_label(const ProjectManifests& manifests,
                          const std::string& sent);

}  // namespace brax::server

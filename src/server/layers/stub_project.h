// The project a shared dependency layer is built from: the upload's
// manifests and Cargo.lock with every package's own code replaced by an
// empty library the server writes, so building it compiles and runs only
// the locked registry crates. Also the text that names the dependency graph
// in a layer's key: what of the manifests and the lock decides how those
// crates are compiled, without the names and versions of the project's own
// packages, so another project with the same graph finds the same layer.
// Everything is read beneath the project without following links.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brax::server {

struct StubProject {
  // Non-empty: the project cannot use a shared layer, and why (for the
  // job's log): no Cargo.lock, its own cargo configuration, patched crates.
  std::string unusable;
  // Relative path and contents of every file of the stub project.
  std::vector<std::pair<std::string, std::string>> files;
  // The package names of the project's own packages (whose compiled output
  // never goes into a layer).
  std::vector<std::string> packages;
  // The dependency graph as it reaches the compiler (see above).
  std::string graph;
  // How many registry crates the lock names.
  std::size_t registry_crates = 0;
};

// Reads the project at `project` (an upload as unpacked, before any build)
// into its stub.
StubProject make_stub_project(const std::filesystem::path& project);

}  // namespace brax::server

/*
 * Gives a job's cold build a head start by copying already compiled registry crates into its cache
 * entry. start_from_layer() derives a stub project from the job's, hashes the setup and the stub's
 * dependency graph into a key, and asks the LayerStore for that layer; build_layer() runs only
 * when the store has none and this caller is the one to make it. The tree is then copied into the
 * entry's target directory, and the lease passes to the caller. When no layer can be had, the
 * result is empty and the build compiles the crates itself.
 */
#include "server/layers/shared_layer.h"

#include <fcntl.h>

#include <cstdio>

#include "common/file_descriptor.h"
#include "server/digest/sha256.h"
#include "server/layers/stub_project.h"
#include "server/layers/tree_copy.h"
#include "server/sandbox/beneath.h"
#include "server/sandbox/job_files.h"
#include "server/sandbox/toolchain.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;

// Rounds to whole seconds: 61.7 gives "62 s", and a wait of 0.3 is logged as "0 s".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f s", seconds);
  return text;
}

// Whether `relative` (below a target directory) is the record cargo keeps of
// one of `packages`' own units: `<profile>/.fingerprint/<package>-<hash>`.
// Without it cargo compiles the package anew, whatever the times of the
// files it finds; the stub's compiled code itself is simply replaced then.
bool own_fingerprint(const std::vector<std::string>& packages,
                     const std::string& relative) {
  // For "release/.fingerprint/my-app-0123" the unit after the 13 characters of the marker is
  // "my-app-0123", and cutting at the last dash gives "my-app", so dashes in a package name do no
  // harm. A path further down, such as ".../my-app-0123/lib-app", still has a slash and does not
  // match: leaving out the directory is enough.
  const std::size_t marker = relative.rfind(".fingerprint/");
  if (marker == std::string::npos) return false;
  const std::string unit = relative.substr(marker + 13);
  if (unit.find('/') != std::string::npos) return false;
  const std::size_t dash = unit.rfind('-');
  if (dash == std::string::npos) return false;
  const std::string package = unit.substr(0, dash);
  for (const std::string& own : packages)
    if (own == package) return true;
  return false;
}

// Writes the stub project and cargo's settings into the fresh `work`
// directory and builds it with the job's executor under another id, so
// nothing of this build is taken for the job's own.
Outcome build_layer(Executor& executor, const JobRecord& job, JobStore& store,
                    const StopSwitch& stop, const CacheSetup& setup,
                    const StubProject& stub, const LayerWork& work) {
  const FileDescriptor directory = open_directory(work.job_directory.string());
  if (directory.get() < 0)
    return Outcome::failure("cannot open " + work.job_directory.string());
  for (const auto& [relative, text] : stub.files)
    if (Outcome written =
            write_new_file(directory.get(), "project/" + relative, text);
        !written.ok())
      return written;
  if (Outcome written = write_new_file(
          directory.get(), cargo_settings(work.job_directory).filename(),
          setup.cargo_config);
      !written.ok())
    return written;
  // The unnamed descriptor stays open until the end of the full expression, so it is valid during
  // mkdirat.
  if (::mkdirat(open_directory(work.cache_entry.string()).get(), "target",
                0700) != 0)
    return Outcome::failure("cannot make the layer's target directory");

  JobBuild layer_build;
  layer_build.job_directory = work.job_directory;
  layer_build.environment = setup.environment;
  layer_build.cache_entry = work.cache_entry;
  layer_build.artifact_directory =
      output_directory("", setup.target, setup.profile).string();
  layer_build.profile = setup.profile;
  // The lock as it is: a project whose lock cargo would change gets no
  // layer rather than one of other versions.
  layer_build.command = setup.cargo_command;
  layer_build.command.push_back("--locked");
  layer_build.read_only = setup.read_only;
  JobRecord layer_job = job;
  layer_job.id = job.id + "-layer";
  // The record is a copy of the job's, so without this it would carry the job's handle into a
  // different build.
  layer_job.handle.clear();
  const std::optional<BuildResult> result =
      executor.build(layer_job, store, stop, layer_build);
  if (!result) return Outcome::failure("the server shut down");
  if (result->end != BuildEnd::kSucceeded)
    return Outcome::failure(result->summary);
  return Outcome::success();
}

// The entry's target must already exist: it is opened here, not made.
Outcome copy_layer(const LayerLease& lease, const fs::path& entry) {
  const FileDescriptor from = open_directory(lease.tree().string());
  const FileDescriptor into = open_directory(entry.string());
  const FileDescriptor target =
      into.get() < 0
          ? FileDescriptor()
          : open_beneath(into.get(), "target", O_DIRECTORY | O_RDONLY);
  if (from.get() < 0 || target.get() < 0)
    return Outcome::failure("cannot open the layer or the build's cache");
  return copy_tree(from.get(), target.get());
}

}  // namespace

// Whatever goes into this text separates layers: a changed compiler, command word, environment
// entry or graph gives another key, and so does a new kLayerSchema. The order of the words and
// entries counts too. An empty result means that the hash failed, and the caller then goes without
// a layer.
std::string layer_key(const CacheSetup& setup, const std::string& graph) {
  std::string text = "brax layer " + std::to_string(kLayerSchema) + "\n";
  text += "target " + setup.target + "\nprofile " + setup.profile + "\n";
  text += "toolchain " + setup.toolchain + "\n" + setup.compiler + "\n";
  for (const std::string& word : setup.cargo_command)
    text += "command " + word + "\n";
  for (const std::string& entry : setup.environment)
    text += "environment " + entry + "\n";
  text += "cargo settings\n" + setup.cargo_config + "\ngraph\n" + graph;
  return sha256_hex(as_bytes(text)).value_or("");
}

LayerStart start_from_layer(LayerStore& layers, Executor& executor,
                            const JobRecord& job, JobStore& store,
                            const StopSwitch& stop, const CacheSetup& setup,
                            const fs::path& entry) {
  LayerStart start;
  if (!layers.enabled() || setup.cargo_command.empty()) return start;
  const StubProject stub = make_stub_project(project_directory(job.directory));
  const auto note = [&](const std::string& line) {
    store.append_log(job.id, "[brax_server] dependencies: " + line + "\n",
                     true);
  };
  if (!stub.unusable.empty()) {
    note("no shared layer: " + stub.unusable);
    return start;
  }
  if (stub.registry_crates == 0) return start;
  const std::string key = layer_key(setup, stub.graph);
  if (key.empty()) return start;
  const std::string crates = std::to_string(stub.registry_crates) + " crates";
  // Both functions are called on this thread before acquire returns, so they can capture locals by
  // reference.
  LayerUse use = layers.acquire(
      key, job.directory.filename().string(),
      [&](const LayerWork& work) {
        return build_layer(executor, job, store, stop, setup, stub, work);
      },
      [&](const std::string& relative) {
        return own_fingerprint(stub.packages, relative);
      },
      stop.requested);
  if (!use.lease) {
    note("no shared layer (" + use.failure +
         "); the build compiles them itself");
    return start;
  }
  // The build gets its own copy because it writes to its target directory, while the layer must
  // stay unchanged for other jobs.
  if (const Outcome copied = copy_layer(*use.lease, entry); !copied.ok()) {
    note("no shared layer (" + copied.reason() +
         "); the build compiles them itself");
    // What part of the layer was copied is of no use to anyone.
    const FileDescriptor into = open_directory(entry.string());
    // The directory is made again only after its removal worked, so the entry has an empty target
    // for the cold build.
    if (into.get() >= 0 && remove_beneath(into.get(), "target"))
      ::mkdirat(into.get(), "target", 0700);
    return start;
  }
  if (use.built)
    note("compiling " + crates + " into the shared layer, " +
         seconds_text(use.build_seconds));
  else
    note(crates + " from the shared layer" +
         (use.waited_seconds > 0
              ? " (waited " + seconds_text(use.waited_seconds) +
                    " for its build)"
              : std::string()));
  // From here the caller's LayerStart keeps the layer from eviction; on the failure path above,
  // the lease ends with this function.
  start.lease = std::move(use.lease);
  start.key = key;
  return start;
}

}  // namespace brax::server

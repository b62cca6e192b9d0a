#include "server/layers/stub_project.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "common/file_descriptor.h"
#include "common/toml_library.h"
#include "server/sandbox/beneath.h"
#include "server/sandbox/toolchain.h"

namespace brax::server {
namespace {

// As many manifests as any real workspace has; a tree made to be walked
// forever uses no layer.
constexpr std::size_t kMaxManifests = 256;
constexpr off_t kMaxFileSize = 4 << 20;

// The keys of [package] that reach the stub: what names and places it, and
// what decides how its dependencies resolve. Its build script, link name,
// targets and metadata stay out, since the stub has no code.
constexpr const char* kPackageKeys[] = {"name", "version", "edition",
                                        "resolver", "workspace"};
// What else of a manifest decides its dependencies and how they compile.
constexpr const char* kGraphTables[] = {
    "cargo-features",   "dependencies",       "dev-dependencies",
    "dev_dependencies", "build-dependencies", "build_dependencies",
    "target",           "features",           "profile"};

std::optional<std::string> read_file_beneath(int top, const std::string& path) {
  const FileDescriptor file = open_beneath(top, path, O_RDONLY | O_NONBLOCK);
  struct stat status;
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 ||
      !S_ISREG(status.st_mode) || status.st_size > kMaxFileSize)
    return std::nullopt;
  Bytes contents;
  if (read_to_end(file.get(), contents) != 0) return std::nullopt;
  return std::string(contents.begin(), contents.end());
}

bool exists_beneath(int top, const std::string& path) {
  return open_beneath(top, path, O_PATH).get() >= 0;
}

// TOML that any reader takes back as the same document: quoted keys, basic
// strings, inline tables. Dates and floats, which no manifest needs, make
// the document unusable for a stub.
class Writer {
 public:
  bool write(const toml::table& table) {
    for (auto&& [key, value] : table) {
      quote(key.str());
      text_ += " = ";
      value_of(value);
      text_ += '\n';
    }
    return ok_;
  }
  std::string take() { return std::move(text_); }

 private:
  void quote(std::string_view text) { text_ += toml_basic_string(text); }

  void value_of(const toml::node& node) {
    if (const auto* text = node.as_string()) {
      quote(text->get());
    } else if (const auto* number = node.as_integer()) {
      text_ += std::to_string(number->get());
    } else if (const auto* flag = node.as_boolean()) {
      text_ += flag->get() ? "true" : "false";
    } else if (const auto* array = node.as_array()) {
      text_ += '[';
      bool first = true;
      for (const toml::node& item : *array) {
        if (!first) text_ += ", ";
        first = false;
        value_of(item);
      }
      text_ += ']';
    } else if (const auto* table = node.as_table()) {
      text_ += '{';
      bool first = true;
      for (auto&& [key, value] : *table) {
        if (!first) text_ += ", ";
        first = false;
        quote(key.str());
        text_ += " = ";
        value_of(value);
      }
      text_ += '}';
    } else {
      ok_ = false;
    }
  }

  std::string text_;
  bool ok_ = true;
};

std::optional<std::string> toml_text(const toml::table& table) {
  Writer writer;
  if (!writer.write(table)) return std::nullopt;
  return writer.take();
}

// The stub's manifest for `root`, with the package's own code switched off.
toml::table stub_manifest(const toml::table& root) {
  toml::table stub;
  for (const char* name : kGraphTables)
    if (const toml::node* node = root.get(name)) stub.insert(name, *node);
  if (const toml::table* workspace = root["workspace"].as_table()) {
    toml::table kept = *workspace;
    kept.erase("metadata");
    stub.insert("workspace", std::move(kept));
  }
  if (const toml::table* package = root["package"].as_table()) {
    toml::table kept;
    for (const char* key : kPackageKeys)
      if (const toml::node* node = package->get(key)) kept.insert(key, *node);
    for (const char* off :
         {"build", "autobins", "autoexamples", "autotests", "autobenches"})
      kept.insert(off, false);
    stub.insert("package", std::move(kept));
    // A procedural macro's dependencies are compiled for the host.
    for (const char* key : {"proc-macro", "proc_macro"})
      if (root["lib"][key].value_or(false))
        stub.insert("lib", toml::table{{"proc-macro", true}});
  }
  return stub;
}

// The stub without what only names the project's own package.
toml::table graph_part(toml::table stub) {
  if (toml::table* package = stub["package"].as_table()) {
    package->erase("name");
    package->erase("version");
  }
  return stub;
}

// The lock's registry crates as they decide the compiled graph; the
// project's own packages are left out, they are in the manifests.
std::optional<std::string> lock_graph(const toml::table& lock,
                                      std::size_t* registry_crates) {
  toml::table kept;
  toml::array crates;
  if (const toml::array* packages = lock["package"].as_array())
    for (const toml::node& entry : *packages) {
      const toml::table* crate = entry.as_table();
      if (!crate || !crate->get("source")) continue;
      crates.push_back(*crate);
      ++*registry_crates;
    }
  kept.insert("package", std::move(crates));
  if (const toml::node* metadata = lock.get("metadata"))
    kept.insert("metadata", *metadata);
  return toml_text(kept);
}

StubProject unusable(std::string why) {
  StubProject stub;
  stub.unusable = std::move(why);
  return stub;
}

}  // namespace

StubProject make_stub_project(const std::filesystem::path& project) {
  const FileDescriptor top = open_directory(project.string());
  if (top.get() < 0) return unusable("the project cannot be read");
  for (const char* config : {".cargo/config", ".cargo/config.toml"})
    if (exists_beneath(top.get(), config))
      return unusable("the project has its own " + std::string(config));
  const std::optional<std::string> lock_text =
      read_file_beneath(top.get(), "Cargo.lock");
  if (!lock_text) return unusable("the project has no Cargo.lock");

  std::vector<std::string> manifests;
  bool too_many = false;
  walk_beneath(top.get(),
               [&](int, const std::string& name, const std::string& relative,
                   const struct stat& status) {
                 if (S_ISDIR(status.st_mode))
                   return relative != "target" && name != ".git" && !too_many;
                 if (name == "Cargo.toml" && S_ISREG(status.st_mode)) {
                   manifests.push_back(relative);
                   too_many = manifests.size() > kMaxManifests;
                 }
                 return false;
               });
  if (too_many) return unusable("the project has too many manifests");
  std::sort(manifests.begin(), manifests.end());

  StubProject stub;
  for (const std::string& relative : manifests) {
    const std::optional<std::string> text =
        read_file_beneath(top.get(), relative);
    // Left for cargo to report, should the build need it.
    if (!text) continue;
    toml::parse_result parsed = toml::parse(*text);
    if (!parsed) continue;
    const toml::table& root = parsed.table();
    if (root.get("patch") || root.get("replace"))
      return unusable(relative + " patches crates");
    const toml::table manifest = stub_manifest(root);
    const std::optional<std::string> written = toml_text(manifest);
    const std::optional<std::string> graph = toml_text(graph_part(manifest));
    if (!written || !graph)
      return unusable(relative + " holds values a stub cannot carry");
    stub.files.emplace_back(relative, *written);
    stub.graph += "manifest " + relative + "\n" + *graph;
    if (const std::optional<std::string> name =
            root["package"]["name"].value<std::string>()) {
      stub.packages.push_back(*name);
      const std::filesystem::path directory =
          std::filesystem::path(relative).parent_path();
      stub.files.emplace_back((directory / "src/lib.rs").string(), "");
    }
  }
  if (std::none_of(stub.files.begin(), stub.files.end(),
                   [](const auto& file) { return file.first == "Cargo.toml"; }))
    return unusable("the project's Cargo.toml cannot be read");
  toml::parse_result lock = toml::parse(*lock_text);
  const std::optional<std::string> locked =
      lock ? lock_graph(lock.table(), &stub.registry_crates) : std::nullopt;
  if (!locked) return unusable("its Cargo.lock cannot be read");
  stub.files.emplace_back("Cargo.lock", *lock_text);
  stub.graph += "lock\n" + *locked;
  return stub;
}

}  // namespace brax::server

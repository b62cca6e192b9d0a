/*
 * Walks a project's Cargo.toml files breadth first, from the top one through workspace members and
 * path dependencies. Reader keeps a queue of directories to read and a set of those already
 * visited; visit() reads one manifest and refills the queue through add_members() and
 * check_dependencies(), which also record a message for a path that leads out. Directories are
 * kept as normalized paths relative to the project, the empty path being the project itself, so
 * that repeats are recognized.
 */
#include "server/crates/project_manifests.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <set>

#include "common/file_descriptor.h"
#include "common/toml_library.h"
#include "server/sandbox/beneath.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;

// Enough for any real workspace; a project made to be walked forever stops
// here, and cargo reports what was not read.
constexpr std::size_t kMaxManifests = 256;
// 1 << 20 bytes is 1 MiB; a manifest above that is treated like a missing one.
constexpr std::uint64_t kMaxManifestSize = 1 << 20;

constexpr const char* kWhatToDo =
    " leaves the uploaded folder; run brax_client.exe in the folder that "
    "holds both (the workspace root)";

// The text of `relative` beneath the project, no link followed; nothing
// when it is missing, not a regular file or too large.
std::optional<std::string> read_beneath(int project_fd,
                                        const std::string& relative) {
  // Without O_NONBLOCK, opening a FIFO named Cargo.toml would wait for a writer, as the file type
  // is only known after the open.
  const FileDescriptor file =
      open_beneath(project_fd, relative, O_RDONLY | O_NONBLOCK);
  if (file.get() < 0) return std::nullopt;
  struct stat status;
  // Asking the open descriptor, not the path, makes sure that the file checked is the one read
  // below.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > kMaxManifestSize)
    return std::nullopt;
  Bytes contents;
  if (read_to_end(file.get(), contents) != 0) return std::nullopt;
  return std::string(contents.begin(), contents.end());
}

// `written` taken from the directory `from` (relative to the project), or
// nothing when it leads out of the project.
std::optional<fs::path> within_project(const fs::path& from,
                                       const std::string& written) {
  const fs::path path(written);
  if (path.is_absolute()) return std::nullopt;
  // Works on the text alone, so the path need not exist: "../lib" from app gives lib, and
  // "../../far" from lib gives ../far, which is refused below.
  fs::path joined = (from / path).lexically_normal();
  // A trailing slash leaves an empty last component; dropping it makes "crates/" and "crates" the
  // same directory in seen_.
  if (joined.filename().empty()) joined = joined.parent_path();
  if (joined == ".") joined.clear();
  // Normalizing a relative path leaves ".." only at its front, so the first component decides.
  if (!joined.empty() && *joined.begin() == "..") return std::nullopt;
  return joined;
}

std::string manifest_name(const fs::path& directory) {
  return (directory / "Cargo.toml").string();
}

// Holds the state of one walk. It serves for a single read(), which moves the result out, and it
// borrows the descriptor, which the caller must keep open.
class Reader {
 public:
  explicit Reader(int project_fd) : project_fd_(project_fd) {}

  ProjectManifests read() {
    visit({}, /*top=*/true, /*member=*/false);
    // seen_ also counts directories that had no readable manifest, so the limit bounds the
    // attempts and not just the successes.
    while (!pending_.empty() && seen_.size() < kMaxManifests) {
      const auto [directory, member] = pending_.front();
      pending_.pop_front();
      visit(directory, false, member);
    }
    return std::move(found_);
  }

 private:
  void visit(const fs::path& directory, bool top, bool member) {
    // Marking the directory before reading it ends cycles, such as two crates that name each other
    // by path. It also keeps a workspace that lists "." from visiting the top again as a member.
    if (!seen_.insert(directory).second) return;
    const std::optional<std::string> text =
        read_beneath(project_fd_, manifest_name(directory));
    if (!text) return;
    toml::parse_result parsed = toml::parse(*text);
    if (!parsed) return;
    const toml::table& root = parsed.table();
    // Looking up a missing key gives an empty view instead of failing, so the chained lookups need
    // no checks in between.
    const std::optional<std::string> name =
        root["package"]["name"].value<std::string>();
    if (top && name) found_.package = *name;
    if (member && name) found_.members.push_back(*name);
    // Members have to be queued before the dependencies below: a directory that is both is visited
    // only once, and its package is listed only if that visit is the one as a member.
    if (top) add_members(root);
    for (const char* kind :
         {"dependencies", "dev-dependencies", "build-dependencies",
          "dev_dependencies", "build_dependencies"}) {
      check_dependencies(directory, root[kind].as_table());
      if (const toml::table* targets = root["target"].as_table())
        for (auto&& [cfg, platform] : *targets)
          check_dependencies(directory,
                             platform.as_table()
                                 ? (*platform.as_table())[kind].as_table()
                                 : nullptr);
    }
    check_dependencies(directory, root["workspace"]["dependencies"].as_table());
    check_dependencies(directory, root["replace"].as_table());
    // A patch table has one more level than the others: [patch.crates-io] holds the dependencies
    // of one registry.
    if (const toml::table* patches = root["patch"].as_table())
      for (auto&& [registry, patched] : *patches)
        check_dependencies(directory, patched.as_table());
  }

  void check_dependencies(const fs::path& directory,
                          const toml::table* dependencies) {
    if (!dependencies) return;
    for (auto&& [key, value] : *dependencies) {
      const toml::table* fields = value.as_table();
      // A plain version such as serde = "1" is a string and cannot carry a path.
      if (!fields) continue;
      const std::optional<std::string> path =
          (*fields)["path"].value<std::string>();
      if (!path) continue;
      // Queued as a non-member: its manifest is searched for further paths, but its name stays out
      // of members.
      if (const std::optional<fs::path> inside =
              within_project(directory, *path))
        pending_.push_back({*inside, false});
      else
        found_.outside_paths.push_back(
            manifest_name(directory) + ": the path dependency " +
            std::string(key.str()) + " (path = \"" + *path + "\")" + kWhatToDo);
    }
  }

  // The top manifest's workspace members, their globs expanded; excluded
  // ones left out.
  void add_members(const toml::table& root) {
    const toml::array* members = root["workspace"]["members"].as_array();
    if (!members) return;
    std::set<fs::path> excluded;
    if (const toml::array* exclude = root["workspace"]["exclude"].as_array())
      for (const toml::node& entry : *exclude)
        if (const auto written = entry.value<std::string>())
          if (const auto inside = within_project({}, *written))
            excluded.insert(*inside);
    for (const toml::node& entry : *members) {
      const std::optional<std::string> written = entry.value<std::string>();
      if (!written) continue;
      const std::optional<fs::path> pattern = within_project({}, *written);
      if (!pattern) {
        found_.outside_paths.push_back("Cargo.toml: the workspace member \"" +
                                       *written + "\"" + kWhatToDo);
        continue;
      }
      std::vector<fs::path> matched;
      expand({}, pattern->begin(), pattern->end(), &matched);
      for (const fs::path& member : matched)
        if (excluded.count(member) == 0) pending_.push_back({member, true});
    }
  }

  // The directories beneath `directory` that the pattern components
  // [part, end) match, one component at a time.
  void expand(const fs::path& directory, fs::path::iterator part,
              fs::path::iterator end, std::vector<fs::path>* matched) {
    if (part == end) {
      matched->push_back(directory);
      return;
    }
    const std::string component = part->string();
    const auto next = std::next(part);
    // A literal component is added without checking that it exists; visit() later finds no
    // manifest there and moves on.
    if (component.find_first_of("*?[") == std::string::npos) {
      expand(directory / component, next, end, matched);
      return;
    }
    const FileDescriptor listed =
        open_beneath(project_fd_, directory.empty() ? "." : directory.string(),
                     O_RDONLY | O_DIRECTORY);
    if (listed.get() < 0) return;
    std::vector<std::string> names;
    walk_beneath(listed.get(), [&](int, const std::string& name,
                                   const std::string&, const struct stat& s) {
      // FNM_PERIOD keeps a leading "*" from matching hidden directories such as .git.
      if (S_ISDIR(s.st_mode) &&
          ::fnmatch(component.c_str(), name.c_str(), FNM_PERIOD) == 0)
        names.push_back(name);
      return false;
    });
    // Directory listings come in no fixed order; sorting keeps the members, and so the job's
    // label, the same from run to run.
    std::sort(names.begin(), names.end());
    // Several wildcards in one pattern multiply their matches, so the limit is checked before each
    // descent.
    for (const std::string& name : names)
      if (matched->size() < kMaxManifests)
        expand(directory / name, next, end, matched);
  }

  const int project_fd_;
  ProjectManifests found_;
  std::set<fs::path> seen_;
  // Directories still to read, and whether each is a workspace member.
  std::deque<std::pair<fs::path, bool>> pending_;
};

}  // namespace

ProjectManifests read_project_manifests(const fs::path& project) {
  const FileDescriptor project_fd = open_directory(project.string());
  if (project_fd.get() < 0) return {};
  // What toml++ throws (memory) leaves the rest to cargo.
  try {
    return Reader(project_fd.get()).read();
  } catch (const std::exception&) {
    // What was found before the exception is dropped as well, so the caller gets a whole result or
    // an empty one.
    return {};
  }
}

std::string package_label(const ProjectManifests& manifests,
                          const std::string& sent) {
  if (!manifests.package.empty()) return manifests.package;
  if (manifests.members.empty()) return sent;
  std::string label;
  for (const std::string& member : manifests.members)
    label += (label.empty() ? "" : ", ") + member;
  return label;
}

}  // namespace brax::server

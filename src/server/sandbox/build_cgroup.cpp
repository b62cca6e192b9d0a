#include "server/sandbox/build_cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "server/sandbox/beneath.h"
#include "server/sandbox/cgroup_text.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;
using Group = BuildCgroup::Group;

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
// The leaf the service's own processes move to, so that the group above it
// may hand controllers to its children (cgroup v2 allows processes only in
// groups that hand out none).
constexpr const char* kServiceLeaf = "service";
// The controllers a build's group limits with, in the unified hierarchy.
constexpr const char* kUnifiedControllers[] = {"memory", "pids"};
// The v1 hierarchies a build gets a group in.
constexpr const char* kControllers[] = {"pids", "memory", "cpuacct"};

// Where builds go in the unified hierarchy once settle_service_cgroup moved
// the service into its leaf: the group it was started in. Written once at
// start, before any thread, and only read afterwards.
std::optional<std::string> settled_parent;

Group child_of(const Group& parent, const std::string& name) {
  return {parent.mount,
          parent.relative.empty() ? name : parent.relative + "/" + name};
}

// Opens `file` of `group` ("" for the group's directory) beneath the mount
// of its hierarchy, following no link.
FileDescriptor open_in(const Group& group, const std::string& file, int flags) {
  const FileDescriptor mount = open_directory(group.mount.string());
  if (mount.get() < 0) return FileDescriptor();
  std::string relative = group.relative;
  if (!file.empty()) relative += (relative.empty() ? "" : "/") + file;
  return open_beneath(mount.get(), relative.empty() ? "." : relative, flags);
}

// Writes `text` to a control file in one write, as the cgroup file system
// wants it; 0 or the errno value of the failure.
int write_control(const Group& group, const std::string& file,
                  const std::string& text) {
  const FileDescriptor fd = open_in(group, file, O_WRONLY);
  if (fd.get() < 0) return errno;
  if (::write(fd.get(), text.data(), text.size()) !=
      static_cast<ssize_t>(text.size()))
    return errno;
  return 0;
}

std::string read_control(const Group& group, const std::string& file) {
  const FileDescriptor fd = open_in(group, file, O_RDONLY);
  Bytes contents;
  if (fd.get() < 0 || read_to_end(fd.get(), contents) != 0) return "";
  return std::string(as_text(contents));
}

// The server's own group in the hierarchy of `controller` ("" for v2), from
// /proc/self/cgroup lines "id:controller,controller:/path".
std::optional<std::string> own_group(const std::string& controller) {
  return own_group_in(read_file_text("/proc/self/cgroup"), controller);
}

// The group builds go below in the hierarchy of `controller` ("" for v2).
std::optional<Group> parent_group(const std::string& controller) {
  if (controller.empty()) {
    if (settled_parent) return Group{kCgroupRoot, *settled_parent};
    const std::optional<std::string> own = own_group("");
    if (!own) return std::nullopt;
    return Group{kCgroupRoot, *own};
  }
  const std::optional<std::string> own = own_group(controller);
  if (!own) return std::nullopt;
  return Group{fs::path(kCgroupRoot) / controller, *own};
}

// Makes `name` below the builds' parent in the hierarchy of `controller`;
// nothing when the server may not.
std::optional<Group> make_group(const std::string& controller,
                                const std::string& name) {
  const std::optional<Group> parent = parent_group(controller);
  if (!parent) return std::nullopt;
  const FileDescriptor directory = open_in(*parent, "", O_RDONLY | O_DIRECTORY);
  if (directory.get() < 0 ||
      ::mkdirat(directory.get(), name.c_str(), 0755) != 0)
    return std::nullopt;
  return child_of(*parent, name);
}

// Removes the (empty) group; true when it is gone.
bool remove_group(const Group& group) {
  const std::size_t slash = group.relative.rfind('/');
  const Group parent = {group.mount, slash == std::string::npos
                                         ? std::string()
                                         : group.relative.substr(0, slash)};
  const std::string name =
      group.relative.substr(slash == std::string::npos ? 0 : slash + 1);
  const FileDescriptor directory = open_in(parent, "", O_RDONLY | O_DIRECTORY);
  if (directory.get() < 0) return errno == ENOENT;
  return ::unlinkat(directory.get(), name.c_str(), AT_REMOVEDIR) == 0 ||
         errno == ENOENT;
}

bool is_unified() {
  return fs::exists(fs::path(kCgroupRoot) / "cgroup.controllers");
}

bool has_word(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  for (std::string found; words >> found;)
    if (found == word) return true;
  return false;
}

void kill_in(const Group& group) {
  std::istringstream pids(read_control(group, "cgroup.procs"));
  for (pid_t pid; pids >> pid;)
    if (pid > 0) ::kill(pid, SIGKILL);
}

// Kills every process in `groups` until each group can be removed; a killed
// process leaves its group only once it has fully exited.
void kill_and_remove(const std::vector<Group>& groups) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    bool all_removed = true;
    for (const Group& group : groups) {
      kill_in(group);
      if (!remove_group(group)) all_removed = false;
    }
    if (all_removed) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

fs::path path_of(const Group& group) {
  return group.relative.empty() ? group.mount : group.mount / group.relative;
}

}  // namespace

std::string settle_service_cgroup() {
  if (!is_unified() || settled_parent) return "";
  const std::optional<std::string> own = own_group("");
  if (!own) return "";
  const Group group = {kCgroupRoot, *own};
  const std::string available = read_control(group, "cgroup.controllers");
  std::string wanted;
  for (const char* controller : kUnifiedControllers)
    if (has_word(available, controller))
      wanted += std::string(wanted.empty() ? "+" : " +") + controller;
  // Nothing to hand out (none delegated), or no right to hand it out: the
  // start-up line says there is no cgroup.
  if (wanted.empty()) return "";
  int error = write_control(group, "cgroup.subtree_control", wanted);
  if (error == 0) {
    settled_parent = *own;
    return "";
  }
  if (error != EBUSY) return "";
  // Processes in the group (the server, and whatever started with it) keep
  // it from handing out controllers: they move to the leaf.
  const Group leaf = child_of(group, kServiceLeaf);
  const FileDescriptor directory = open_in(group, "", O_RDONLY | O_DIRECTORY);
  if (directory.get() < 0 ||
      (::mkdirat(directory.get(), kServiceLeaf, 0755) != 0 && errno != EEXIST))
    return "";
  std::istringstream pids(read_control(group, "cgroup.procs"));
  for (std::string pid; pids >> pid;) {
    // One that left meanwhile, or is not the server's to move, stays.
    [[maybe_unused]] const int ignored =
        write_control(leaf, "cgroup.procs", pid);
  }
  settled_parent = *own;
  error = write_control(group, "cgroup.subtree_control", wanted);
  const std::string where = path_of(group).string();
  if (error != 0)
    return "brax_server: moved into " + path_of(leaf).string() +
           ", but cannot enable " + wanted + " for build groups below " +
           where + ": " + describe_os_error(error);
  return "brax_server: moved into " + path_of(leaf).string() +
         "; builds get groups below " + where + " (" + wanted + ")";
}

BuildCgroup::BuildCgroup(const std::string& name, const BuildLimits& limits) {
  const std::string group_name = "brax-" + name;
  const auto remember = [this](const Group& group) {
    groups_.push_back(group);
    procs_.push_back(path_of(group) / "cgroup.procs");
  };
  const auto limit = [](const Group& group, const char* file,
                        std::uint64_t value) {
    return write_control(group, file, std::to_string(value)) == 0;
  };
  if (is_unified()) {
    const auto group = make_group("", group_name);
    if (!group) return;
    remember(*group);
    cover_.processes = limit(*group, "pids.max", limits.processes);
    cover_.memory = limit(*group, "memory.max", limits.memory);
    memory_group_ = *group;
    // Swap would let a build hold more than its limit.
    [[maybe_unused]] const int ignored =
        write_control(*group, "memory.swap.max", "0");
    cpu_group_ = *group;
    unified_ = true;
    return;
  }
  if (const auto pids = make_group("pids", group_name)) {
    remember(*pids);
    cover_.processes = limit(*pids, "pids.max", limits.processes);
  }
  if (const auto memory = make_group("memory", group_name)) {
    remember(*memory);
    cover_.memory = limit(*memory, "memory.limit_in_bytes", limits.memory);
    memory_group_ = *memory;
  }
  if (const auto cpu = make_group("cpuacct", group_name)) {
    remember(*cpu);
    cpu_group_ = *cpu;
  }
}

BuildCgroup::~BuildCgroup() { kill_and_remove(groups_); }

void remove_build_cgroup(const std::string& name) {
  const std::string group_name = "brax-" + name;
  std::vector<Group> found;
  const auto add = [&found, &group_name](const std::string& controller) {
    const std::optional<Group> parent = parent_group(controller);
    if (!parent) return;
    const Group group = child_of(*parent, group_name);
    if (open_in(group, "", O_RDONLY | O_DIRECTORY).get() >= 0)
      found.push_back(group);
  };
  if (is_unified()) {
    add("");
  } else {
    for (const char* controller : kControllers) add(controller);
  }
  kill_and_remove(found);
}

std::optional<std::chrono::microseconds> BuildCgroup::cpu_used() const {
  if (!cpu_group_) return std::nullopt;
  return parse_cpu_usage(
      read_control(*cpu_group_, unified_ ? "cpu.stat" : "cpuacct.usage"),
      unified_);
}

std::uint64_t BuildCgroup::out_of_memory_kills() const {
  if (!memory_group_) return 0;
  // Lines of "name value"; v1 keeps the count beside the OOM settings.
  return parse_keyed_count(
      read_control(*memory_group_,
                   unified_ ? "memory.events" : "memory.oom_control"),
      "oom_kill");
}

std::optional<std::uint64_t> BuildCgroup::memory_limit() const {
  if (!memory_group_) return std::nullopt;
  std::optional<std::uint64_t> lowest;
  for (Group group = *memory_group_; !group.relative.empty();) {
    // "max" (v2) or a page-rounded 2^63 (v1) for no limit.
    const std::optional<std::uint64_t> limit = parse_memory_limit(
        read_control(group, unified_ ? "memory.max" : "memory.limit_in_bytes"));
    if (limit && (!lowest || *limit < *lowest)) lowest = limit;
    const std::size_t slash = group.relative.rfind('/');
    group.relative = slash == std::string::npos
                         ? std::string()
                         : group.relative.substr(0, slash);
  }
  return lowest;
}

void BuildCgroup::kill_all() const {
  for (const Group& group : groups_) kill_in(group);
}

}  // namespace brax::server

/*
 * Gives one build control groups of its own below the server's group, sets process and memory
 * limits there, and reads CPU time and out-of-memory kills back. The constructor chooses between
 * the single v2 hierarchy and the separate v1 ones and records what it managed to set up; the
 * queries work from that record and return nothing, or zero, where a group could not be made. The
 * destructor kills what is left and removes the groups. remove_build_cgroup does the same from the
 * name alone, so both must build the same "brax-" path.
 */
#include "server/build/build_cgroup.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/file_descriptor.h"

namespace brax::server {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

// The kernel accepts or rejects a value when the buffer reaches it, so the flush has to come
// before the stream is tested. Without it a refused limit would be reported as set.
bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

// The server's own group in the hierarchy of `controller` ("" for v2), from
// /proc/self/cgroup lines "id:controller,controller:/path".
std::optional<std::string> own_group(const std::string& controller) {
  std::istringstream lines(read_file_text("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::istringstream names(line.substr(first + 1, second - first - 1));
    // Everything after the second colon is the path, so colons inside it survive. "4:memory:/jobs"
    // gives the names "memory" and the path "/jobs".
    const std::string path = line.substr(second + 1);
    if (controller.empty()) {
      // The v2 line has an empty controller list, as in "0::/jobs".
      if (line.substr(first + 1, second - first - 1).empty()) return path;
      continue;
    }
    // One v1 hierarchy can serve several controllers, so "cpu,cpuacct" matches either name.
    for (std::string name; std::getline(names, name, ',');)
      if (name == controller) return path;
  }
  return std::nullopt;
}

// Where `name` lies below the server's group in the hierarchy mounted at
// `root`; nothing when the server has no group there.
std::optional<fs::path> group_path(const fs::path& root,
                                   const std::string& controller,
                                   const std::string& name) {
  const std::optional<std::string> own = own_group(controller);
  if (!own) return std::nullopt;
  // The group path starts with a slash, and joining an absolute path would discard `root`.
  // relative_path() turns "/jobs" into "jobs" first.
  return root / fs::path(*own).relative_path() / name;
}

// Makes `name` below the server's group in the hierarchy mounted at `root`;
// nothing when the server may not.
std::optional<fs::path> make_group(const fs::path& root,
                                   const std::string& controller,
                                   const std::string& name) {
  const std::optional<fs::path> directory = group_path(root, controller, name);
  std::error_code error;
  // create_directory also returns false when the directory already exists, so a leftover group of
  // the same name is not adopted.
  if (!directory || !fs::create_directory(*directory, error))
    return std::nullopt;
  return directory;
}

bool is_unified() {
  // The v2 mount has this file at its root; the v1 layout has a directory for each hierarchy there
  // instead.
  return fs::exists(fs::path(kCgroupRoot) / "cgroup.controllers");
}

// The v1 hierarchies a build gets a group in.
constexpr const char* kControllers[] = {"pids", "memory", "cpuacct"};

void kill_in(const fs::path& procs) {
  std::istringstream pids(read_file_text(procs));
  // kill() treats 0 as the caller's own process group and negative numbers as groups too, so only
  // positive ids may get through.
  for (pid_t pid; pids >> pid;)
    if (pid > 0) ::kill(pid, SIGKILL);
}

// Kills every process in `directories` until each group can be removed; a
// killed process leaves its group only once it has fully exited.
void kill_and_remove(const std::vector<fs::path>& directories) {
  // At most 200 rounds with 10 ms pauses, about two seconds, after which remaining groups are left
  // in place. Each round reads the process list again, which catches children forked since the
  // last one. A group that is already gone (ENOENT) counts as removed.
  for (int attempt = 0; attempt < 200; ++attempt) {
    bool all_removed = true;
    for (const fs::path& directory : directories) {
      kill_in(directory / "cgroup.procs");
      if (::rmdir(directory.c_str()) != 0 && errno != ENOENT)
        all_removed = false;
    }
    if (all_removed) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

BuildCgroup::BuildCgroup(const std::string& name, const BuildLimits& limits) {
  const std::string group = "brax-" + name;
  const auto remember = [this](const fs::path& directory) {
    directories_.push_back(directory);
    procs_.push_back(directory / "cgroup.procs");
  };
  if (is_unified()) {
    const auto directory = make_group(kCgroupRoot, "", group);
    // cover_ is left as it was here, so a caller does not take the limits as enforced by a group.
    if (!directory) return;
    remember(*directory);
    // Cover is claimed only when the write succeeded; otherwise prepare_launch falls back to the
    // matching setrlimit.
    cover_.processes =
        write_text(*directory / "pids.max", std::to_string(limits.processes));
    cover_.memory =
        write_text(*directory / "memory.max", std::to_string(limits.memory));
    memory_directory_ = *directory;
    // Keeps the build from going past its memory limit by swapping. The result is ignored, so a
    // system without this file still gets the memory limit.
    write_text(*directory / "memory.swap.max", "0");
    cpu_usage_file_ = *directory / "cpu.stat";
    unified_ = true;
    return;
  }
  const fs::path root = kCgroupRoot;
  // The v1 hierarchies are independent: failing to make one group does not stop the others from
  // being tried.
  if (const auto pids = make_group(root / "pids", "pids", group)) {
    remember(*pids);
    cover_.processes =
        write_text(*pids / "pids.max", std::to_string(limits.processes));
  }
  if (const auto memory = make_group(root / "memory", "memory", group)) {
    remember(*memory);
    cover_.memory = write_text(*memory / "memory.limit_in_bytes",
                               std::to_string(limits.memory));
    memory_directory_ = *memory;
  }
  // This group only measures CPU time; no limit is written to it.
  if (const auto cpu = make_group(root / "cpuacct", "cpuacct", group)) {
    remember(*cpu);
    cpu_usage_file_ = *cpu / "cpuacct.usage";
  }
}

BuildCgroup::~BuildCgroup() { kill_and_remove(directories_); }

void remove_build_cgroup(const std::string& name) {
  const std::string group = "brax-" + name;
  std::vector<fs::path> found;
  const auto add = [&found](const std::optional<fs::path>& directory) {
    std::error_code error;
    // The error_code overload makes a missing or unreadable group simply not count, without
    // throwing.
    if (directory && fs::is_directory(*directory, error))
      found.push_back(*directory);
  };
  if (is_unified()) {
    add(group_path(kCgroupRoot, "", group));
  } else {
    for (const char* controller : kControllers)
      add(group_path(fs::path(kCgroupRoot) / controller, controller, group));
  }
  kill_and_remove(found);
}

std::optional<std::chrono::microseconds> BuildCgroup::cpu_used() const {
  if (cpu_usage_file_.empty()) return std::nullopt;
  std::istringstream text(read_file_text(cpu_usage_file_));
  if (!unified_) {
    long long nanoseconds = 0;
    // The v1 file is a single number of nanoseconds: 2500000 becomes 2500 microseconds.
    if (!(text >> nanoseconds)) return std::nullopt;
    return std::chrono::microseconds(nanoseconds / 1000);
  }
  std::string key;
  long long value = 0;
  while (text >> key >> value)
    if (key == "usage_usec") return std::chrono::microseconds(value);
  return std::nullopt;
}

std::uint64_t BuildCgroup::out_of_memory_kills() const {
  if (memory_directory_.empty()) return 0;
  // Lines of "name value"; v1 keeps the count beside the OOM settings.
  std::istringstream text(read_file_text(
      memory_directory_ / (unified_ ? "memory.events" : "memory.oom_control")));
  std::string key;
  std::uint64_t value = 0;
  // Zero is returned both when no kill was counted and when the file gave no such line.
  while (text >> key >> value)
    if (key == "oom_kill") return value;
  return 0;
}

std::optional<std::uint64_t> BuildCgroup::memory_limit() const {
  if (memory_directory_.empty()) return std::nullopt;
  const fs::path top =
      unified_ ? fs::path(kCgroupRoot) : fs::path(kCgroupRoot) / "memory";
  std::optional<std::uint64_t> lowest;
  // Limits on parent groups bind the build too, so the walk goes up to, but not into, the root of
  // the hierarchy and keeps the smallest. With 4 GiB on the build's group and 2 GiB on its parent,
  // the answer is 2 GiB.
  for (fs::path directory = memory_directory_;
       directory.string().size() > top.string().size();
       directory = directory.parent_path()) {
    // "max" (v2) or a page-rounded 2^63 (v1) for no limit.
    std::istringstream text(read_file_text(
        directory / (unified_ ? "memory.max" : "memory.limit_in_bytes")));
    std::uint64_t limit = 0;
    // "max" fails to parse as a number and the v1 value near 2^63 is above 2^62, so both are
    // passed over.
    if (!(text >> limit) || limit >= (std::uint64_t{1} << 62)) continue;
    if (!lowest || limit < *lowest) lowest = limit;
  }
  return lowest;
}

// A single pass that neither waits nor removes the groups; that is left to the destructor.
void BuildCgroup::kill_all() const {
  for (const fs::path& procs : procs_) kill_in(procs);
}

}  // namespace brax::server

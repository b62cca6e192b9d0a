/*
 * Creates control groups for a test, gives them to another user and cleans them up, on the unified
 * cgroup v2 hierarchy or on separate v1 ones. The constructor records each group it made in
 * directories_ and its cgroup.procs file in procs_. launcher() turns procs_ into a command prefix
 * that joins the groups and then switches user, and the destructor kills what is left in
 * directories_. Launched programs must therefore be done before the object goes away.
 */
#include "support/server/delegated_cgroup.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace brax::server::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

// A file that can't be opened reads as "", which callers take as no controllers, groups or
// processes.
std::string read_text(const fs::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Flushed before the check, because the kernel's refusal shows only once the buffered text is
// really written.
bool write_text(const fs::path& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

// Compares whole words, so "cpu" is not found in "cpuset".
bool has_word(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  for (std::string found; words >> found;)
    if (found == word) return true;
  return false;
}

// This process's group in the v1 hierarchy of `controller`.
std::string own_group(const std::string& controller) {
  std::istringstream lines(read_text("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    // For "4:memory:/a" the colons are at 1 and 8, giving the names "memory" and the group "/a".
    // The names can be a list such as "cpu,cpuacct".
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    std::istringstream names(line.substr(first + 1, second - first - 1));
    for (std::string name; std::getline(names, name, ',');)
      if (name == controller) return line.substr(second + 1);
  }
  return "/";
}

// Kills the processes of `directory` and every group below it, then removes
// the groups, deepest first.
void kill_and_remove(const fs::path& directory) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error))
    if (entry.is_directory(error)) kill_and_remove(entry.path());
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A plain rmdir removes a group along with its control files, but gives EBUSY while processes
  // remain. The list is read afresh each round to catch new forks, and the pause lets killed
  // processes exit. Other errors end the loop.
  while (::rmdir(directory.c_str()) != 0 && errno == EBUSY &&
         std::chrono::steady_clock::now() < give_up) {
    std::istringstream pids(read_text(directory / "cgroup.procs"));
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

DelegatedCgroup::DelegatedCgroup(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {
  const std::string name = "brax-delegated-" + std::to_string(::getpid());
  const fs::path root = kCgroupRoot;
  // The files systemd hands over with a delegated group, besides the group.
  std::vector<std::string> handed;
  if (fs::exists(root / "cgroup.controllers")) {
    // At the top, where the controllers can be given out without moving the
    // test itself (a group with processes may not give any).
    const std::string enabled = read_text(root / "cgroup.subtree_control");
    if (!has_word(enabled, "memory") || !has_word(enabled, "pids"))
      write_text(root / "cgroup.subtree_control", "+memory +pids");
    const fs::path directory = root / name;
    if (fs::create_directory(directory)) directories_.push_back(directory);
    // Lists what the parent really gives out, so this also shows whether the write above took
    // effect.
    const std::string available = read_text(directory / "cgroup.controllers");
    limits_builds_ = !directories_.empty() && has_word(available, "memory") &&
                     has_word(available, "pids");
    handed = {"cgroup.procs", "cgroup.subtree_control", "cgroup.threads"};
  } else {
    int made = 0;
    for (const char* controller : {"pids", "memory", "cpuacct"}) {
      // relative_path() drops the leading slash; appending an absolute path would discard `root /
      // controller`.
      const fs::path directory =
          root / controller / fs::path(own_group(controller)).relative_path() /
          name;
      std::error_code error;
      if (!fs::create_directory(directory, error)) continue;
      directories_.push_back(directory);
      if (std::string(controller) != "cpuacct") ++made;
    }
    // Only pids and memory count; a missing cpuacct group doesn't matter.
    limits_builds_ = made == 2;
    handed = {"cgroup.procs", "tasks"};
  }
  for (const fs::path& directory : directories_) {
    ::chown(directory.c_str(), uid_, gid_);
    // Just these files change owner, so the user can move processes and make subgroups but not
    // alter this group's own limits.
    for (const std::string& file : handed)
      ::chown((directory / file).c_str(), uid_, gid_);
    procs_.push_back(directory / "cgroup.procs");
  }
}

DelegatedCgroup::~DelegatedCgroup() {
  for (const fs::path& directory : directories_) kill_and_remove(directory);
}

// Put the program and its arguments after this prefix: sh takes them as $0 and $@. The shell
// writes its own id while it still has the caller's rights, and exec keeps that id, so the program
// starts inside the groups. A failed join exits with 125 before the program runs.
std::vector<std::string> DelegatedCgroup::launcher() const {
  std::string script;
  for (const fs::path& procs : procs_)
    script += "echo $$ > " + procs.string() + " || exit 125; ";
  script += "exec setpriv --reuid=" + std::to_string(uid_) +
            " --regid=" + std::to_string(gid_) +
            " --clear-groups -- \"$0\" \"$@\"";
  return {"sh", "-c", script};
}

}  // namespace brax::server::testing

// A control group the test (as root) makes and hands to another user, the
// way systemd's Delegate=yes hands one to a service: the group, and the
// files that move processes into it and give out its controllers, belong to
// that user. A server started inside it as that user may make its builds'
// groups below it, as the packaged service does.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brax::server::testing {

class DelegatedCgroup {
 public:
  // Makes the group for `uid`:`gid`. On cgroup v2 it lies at the top of the
  // hierarchy, with the memory and pids controllers given to it where the
  // host lets the test do that; on v1 below the test's own groups in the
  // pids, memory and cpuacct hierarchies.
  DelegatedCgroup(uid_t uid, gid_t gid);
  // Kills what is left in it and removes it with every group below.
  ~DelegatedCgroup();
  DelegatedCgroup(const DelegatedCgroup&) = delete;
  DelegatedCgroup& operator=(const DelegatedCgroup&) = delete;

  // True when the user may limit memory and tasks in groups below it: a
  // server in it must say so at start, and one not in it must say it has
  // no cgroup.
  bool limits_builds() const { return limits_builds_; }

  // The cgroup.procs files a process writes its pid into to enter it.
  const std::vector<std::filesystem::path>& procs_files() const {
    return procs_;
  }

  // A shell launcher, `sh -c SCRIPT`, for a program and its arguments that
  // follow: it enters the group, then becomes `uid`:`gid` with no
  // supplementary groups and runs the program.
  std::vector<std::string> launcher() const;

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<std::filesystem::path> directories_;
  std::vector<std::filesystem::path> procs_;
  bool limits_builds_ = false;
};

}  // namespace brax::server::testing

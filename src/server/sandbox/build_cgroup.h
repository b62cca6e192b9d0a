// A control group per build, where the host lets the server make one (cgroup
// v2, or the v1 pids, memory and cpuacct hierarchies): it caps the build's
// tasks and memory as a whole, measures its CPU time, and finds every process
// it left so none outlives it. The groups lie below the server's own, which
// is root's or delegated to the service's user (systemd's Delegate=yes), so
// a server that is not root limits its builds too.
//
// Every step in the cgroup file system is taken beneath the mount of its
// hierarchy with no link followed (beneath.h), although only the server
// writes there.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/sandbox/sandbox.h"

namespace brax::server {

// Readies the server's own group of the unified hierarchy (cgroup v2) to
// hold build groups, once at the service's start, before any thread: when
// the server may write that group (it is root, or the group was delegated to
// its user) it moves its processes into a leaf "<own>/service" and enables
// the memory and pids controllers for the groups below "<own>", where every
// BuildCgroup of this process then goes. A v1 hierarchy needs none of this.
// Returns a line on what it did for the start-up log, "" when nothing.
std::string settle_service_cgroup();

class BuildCgroup {
 public:
  // Makes the groups for one build named `name` below the server's own
  // groups (as settle_service_cgroup left them), with the limits of `limits`
  // written where the controller is there. Hierarchies the server may not
  // write are skipped; when none is left the group is empty (covers() is all
  // false, procs_files() empty).
  BuildCgroup(const std::string& name, const BuildLimits& limits);
  // Kills what is left in the groups and removes them.
  ~BuildCgroup();
  BuildCgroup(const BuildCgroup&) = delete;
  BuildCgroup& operator=(const BuildCgroup&) = delete;

  // The limits these groups enforce.
  CgroupCover covers() const { return cover_; }

  // The cgroup.procs files the build's first process writes itself into.
  const std::vector<std::filesystem::path>& procs_files() const {
    return procs_;
  }

  // CPU time the build's processes used so far, when a group measures it.
  std::optional<std::chrono::microseconds> cpu_used() const;

  // Sends SIGKILL to every process in the groups.
  void kill_all() const;

  // Processes of the build the kernel killed for want of memory, counted by
  // the group itself: a limit of an enclosing group (a Slurm job's) kills
  // here too, and its own group does not see it.
  std::uint64_t out_of_memory_kills() const;

  // The lowest memory limit of the group and the groups it lies in, bytes;
  // nothing without a memory group or when none has a limit.
  std::optional<std::uint64_t> memory_limit() const;

  // A group: the mount of its hierarchy and its path below that mount
  // ("" for the mount's top).
  struct Group {
    std::filesystem::path mount;
    std::string relative;
  };

 private:
  std::vector<Group> groups_;
  std::vector<std::filesystem::path> procs_;
  std::optional<Group> cpu_group_;  // cpuacct.usage (ns) or cpu.stat
  std::optional<Group> memory_group_;
  bool unified_ = false;  // cgroup v2, one hierarchy
  CgroupCover cover_;
};

// Kills what is left in the groups of the build `name` (as BuildCgroup
// named them) and removes them: a server that was killed left them behind.
// Groups that are not there are skipped.
void remove_build_cgroup(const std::string& name);

}  // namespace brax::server

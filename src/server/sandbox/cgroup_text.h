// What the cgroup file system and /proc/self/cgroup say, read: pure
// functions over the files' text, so each reading is tested on a table of
// real contents (build_cgroup.cpp does the reading of the files).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brax::server {

// From /proc/self/cgroup's lines "id:controller,controller:/path": the path
// (without its leading '/') of the group of `controller` ("" for the unified
// hierarchy, whose line names none); nothing when no line is for it.
std::optional<std::string> own_group_in(std::string_view proc_self_cgroup,
                                        std::string_view controller);

// CPU time from cpu.stat's "usage_usec N" line (unified) or cpuacct.usage's
// nanoseconds (v1); nothing when the text says neither.
std::optional<std::chrono::microseconds> parse_cpu_usage(std::string_view text,
                                                         bool unified);

// The value of the line "`key` N" of a flat keyed file (memory.events,
// memory.oom_control); 0 when there is none.
std::uint64_t parse_keyed_count(std::string_view text, std::string_view key);

// A memory limit: bytes, or nothing for "max" (v2) or the page-rounded 2^63
// that v1 writes for no limit.
std::optional<std::uint64_t> parse_memory_limit(std::string_view text);

}  // namespace brax::server

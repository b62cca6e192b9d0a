// The cgroup files' text as the kernel writes it, read by cgroup_text.h.
#include "server/sandbox/cgroup_text.h"

#include <gtest/gtest.h>

namespace brax::server {
namespace {

TEST(CgroupTextTest, OwnGroupFromProcSelfCgroup) {
  // One text holds both numbered v1 lines and the unified "0::" line, so the same input serves
  // lookups by controller and by the empty name.
  const std::string_view kHybrid =
      "12:pids:/system.slice/brax.service\n"
      "5:cpu,cpuacct:/system.slice\n"
      "4:memory:/\n"
      "0::/system.slice/brax.service\n";
  struct Case {
    std::string_view text;
    std::string_view controller;
    std::optional<std::string> group;
  };
  // An expected "" means the process sits in the root group, while nullopt means no line matched.
  // "cpuacct" is found only because the list "cpu,cpuacct" is split at its comma, and "garbage" is
  // skipped for having no colons.
  const Case kCases[] = {
      {kHybrid, "", "system.slice/brax.service"},
      {kHybrid, "pids", "system.slice/brax.service"},
      {kHybrid, "cpuacct", "system.slice"},
      {kHybrid, "memory", ""},
      {kHybrid, "blkio", std::nullopt},
      {"0::/user.slice/user-0.slice/session-1.scope\n", "",
       "user.slice/user-0.slice/session-1.scope"},
      {"0::/\n", "", ""},
      {"0::/\n", "pids", std::nullopt},
      {"", "", std::nullopt},
      {"garbage\n", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + "|" + std::string(c.controller));
    EXPECT_EQ(own_group_in(c.text, c.controller), c.group);
  }
}

TEST(CgroupTextTest, CountsAndLimits) {
  using std::chrono::microseconds;
  EXPECT_EQ(parse_cpu_usage("usage_usec 1500\nuser_usec 1000\n", true),
            microseconds(1500));
  EXPECT_EQ(parse_cpu_usage("user_usec 1000\n", true), std::nullopt);
  // The v1 text is a bare number of nanoseconds: 2500000 / 1000 gives 2500 microseconds.
  EXPECT_EQ(parse_cpu_usage("2500000\n", false), microseconds(2500));
  EXPECT_EQ(parse_cpu_usage("", false), std::nullopt);

  const std::string_view kEvents =
      "low 0\nhigh 0\nmax 3\noom 2\noom_kill 1\noom_group_kill 0\n";
  // Keys are compared whole, so "oom" and "oom_kill" each get their own count, 2 and 1.
  EXPECT_EQ(parse_keyed_count(kEvents, "oom_kill"), 1u);
  EXPECT_EQ(parse_keyed_count(kEvents, "oom"), 2u);
  EXPECT_EQ(parse_keyed_count("oom_kill_disable 0\nunder_oom 0\n", "oom_kill"),
            0u);

  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> limit;
  };
  // 268435456 is 2^28, well under the 2^62 cut-off; 9223372036854771712 is 2^63 - 4096, above it.
  // "max" and the empty text fail to parse as a number.
  const Case kCases[] = {
      {"268435456\n", 268435456},
      {"max\n", std::nullopt},
      {"9223372036854771712\n", std::nullopt},  // v1's "no limit"
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_memory_limit(c.text), c.limit);
  }
}

}  // namespace
}  // namespace brax::server

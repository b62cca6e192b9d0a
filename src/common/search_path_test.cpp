#include "common/search_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace brax {
namespace {

using testing::TempDir;

TEST(SearchPath, FirstExecutableFileInOrder) {
  TempDir root;
  const std::string a = (root.path() / "a").string();
  const std::string b = (root.path() / "b").string();
  testing::write_file(root.path() / "a/tool", "plain file, not executable");
  testing::write_file(root.path() / "b/tool", "#!/bin/sh\n");
  ::chmod((b + "/tool").c_str(), 0755);
  std::filesystem::create_directories(root.path() / "a/dir/tool");
  std::filesystem::permissions(root.path() / "a/dir/tool",
                               std::filesystem::perms::all);

  struct Case {
    const char* program;
    std::string directories;
    std::string found;
  };
  const Case kCases[] = {
      {"tool", a + ":" + b, b + "/tool"},
      {"tool", b + ":" + a, b + "/tool"},
      {"tool", a, ""},                       // not executable
      {"tool", a + "/dir", ""},              // a directory is no program
      {"tool", ":" + b + ":", b + "/tool"},  // empty entries skipped
      {"tool", "", ""},
      {"tool", "::", ""},  // never the current directory
      {"missing", a + ":" + b, ""},
      {"./tool", "", "./tool"},  // a path is not searched for
  };
  // Run from the directory that holds an executable `tool`: an empty entry
  // must still not find it.
  const testing::ScopedWorkingDirectory here(b);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.program) + " in " + c.directories);
    EXPECT_EQ(search_path(c.program, c.directories), c.found);
  }
}

}  // namespace
}  // namespace brax

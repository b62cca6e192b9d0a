// The missing C library as each tool reports it, and the line that tells the
// user about it.
#include "server/sandbox/library_hint.h"

#include <gtest/gtest.h>

namespace brax::server {
namespace {

// Runs missing_library on excerpts in each tool's wording and on logs that must yield no name.
TEST(LibraryHintTest, TheMissingLibraryAsEachToolSaysIt) {
  struct Case {
    const char* tool;
    std::string_view log;
    const char* library;
  };
  // In "the last of several", "cannot find -l" is searched first and its last match gives
  // "crypto"; the pkg-config mention of "openssl" lies earlier in the log and cannot replace it,
  // so position decides and not the order of the markers. In "no name after the marker" the colon
  // ends the name at length zero, so that match is dropped. "cannot find crt1.o" lacks the "-l"
  // and matches no marker.
  const Case kCases[] = {
      {"GNU ld, binutils 2.40",
       "  = note: /usr/bin/arm-linux-gnueabihf-ld: cannot find -lsqlite3: No "
       "such file or directory\n          collect2: error: ld returned 1 "
       "exit status\n",
       "sqlite3"},
      {"GNU ld, older", "/usr/bin/ld: cannot find -lz\ncollect2: error\n", "z"},
      {"gold", "ld.gold: error: cannot find -lgpiod\n", "gpiod"},
      {"lld", "ld.lld: error: unable to find library -lusb-1.0\n", "usb-1.0"},
      {"the pkg-config crate",
       "  `\"arm-linux-gnueabihf-pkg-config\" \"--libs\" \"--cflags\" "
       "\"libgpiod\"` did not exit successfully: exit status: 1\n  error: "
       "could not find system library 'libgpiod' required by the 'gpio-sys' "
       "crate\n",
       "libgpiod"},
      {"the last of several",
       "cannot find -lz\ncould not find system library 'openssl' required\n"
       "cannot find -lcrypto: No such file\n",
       "crypto"},
      {"at the very end", "ld: cannot find -lpq", "pq"},
      {"no name after the marker", "ld: cannot find -l: what\n", ""},
      {"another failure",
       "error[E0425]: cannot find value `x` in this scope\n"
       "ld: cannot find crt1.o\n",
       ""},
      {"empty", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(missing_library(c.log), c.library);
  }
}

// Compares the whole line, closing newline included, so a change to the wording in library_hint
// has to be made here too.
TEST(LibraryHintTest, TheLineNamesLibraryTargetAndPackage) {
  struct Case {
    const char* library;
    const char* target;
    const char* line;
  };
  // The cases cover the branches of library_hint: a known package with a cross target gets the
  // architecture as a suffix (":armhf", ":arm64"), an empty target gets "its own platform" and no
  // suffix, and an unknown library names no package but still gives the architecture.
  const Case kCases[] = {
      {"sqlite3", "armv7-unknown-linux-gnueabihf",
       "[brax_server] hint: the build stopped for the C library sqlite3, "
       "which this server does not have for armv7-unknown-linux-gnueabihf; "
       "only the server's operator can add it: apt-get install "
       "libsqlite3-dev:armhf\n"},
      {"libssl", "aarch64-unknown-linux-gnu",
       "[brax_server] hint: the build stopped for the C library libssl, "
       "which this server does not have for aarch64-unknown-linux-gnu; only "
       "the server's operator can add it: apt-get install libssl-dev:arm64\n"},
      {"z", "",
       "[brax_server] hint: the build stopped for the C library z, which "
       "this server does not have for its own platform; only the server's "
       "operator can add it: apt-get install zlib1g-dev\n"},
      {"frobnicate", "armv7-unknown-linux-gnueabihf",
       "[brax_server] hint: the build stopped for the C library frobnicate, "
       "which this server does not have for armv7-unknown-linux-gnueabihf; "
       "only the server's operator can add it (its -dev package for "
       "armhf)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.library);
    EXPECT_EQ(library_hint(c.library, c.target), c.line);
  }
  // Every name of the base set maps to its package.
  EXPECT_EQ(library_package("zlib"), "zlib1g-dev");
  // Several names may share one package: "crypto" and "libssl" both lead to libssl-dev.
  EXPECT_EQ(library_package("crypto"), "libssl-dev");
  EXPECT_EQ(library_package("lzma"), "liblzma-dev");
  EXPECT_EQ(library_package("zstd"), "libzstd-dev");
  EXPECT_EQ(library_package("bz2"), "libbz2-dev");
  // The empty result is what makes library_hint fall back to the "its -dev package" wording.
  EXPECT_EQ(library_package("unknown"), "");
}

}  // namespace
}  // namespace brax::server

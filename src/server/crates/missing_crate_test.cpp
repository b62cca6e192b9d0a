// cargo's offline resolution failures as it reports them, and the line that
// names the crate instead.
#include "server/crates/missing_crate.h"

#include <gtest/gtest.h>

namespace brax::server {
namespace {

// Whole lines are compared, so a change to the wording in missing_crate.cpp, or to the package
// name debian_package_of() gives, has to be made here as well.
TEST(MissingCrateTest, NamesTheCrateCargoCouldNotFind) {
  struct Case {
    const char* what;
    std::string_view log;
    const char* line;  // "" for none
  };
  // In the second row the requirement is split into serde and ^99, and 1.0.152 comes from the line
  // after it. The last two rows expect an empty string: a compile error holds neither marker, and
  // a name without its closing backquote may be incomplete.
  const Case kCases[] = {
      {"a crate the server has no version of",
       "    Updating crates.io index\n"
       "error: no matching package named `nosuchcrate-xyz` found\n"
       "location searched: directory source `/usr/share/cargo/registry` "
       "(which is replacing registry `crates-io`)\n"
       "required by package `demo v0.1.0 (/job)`\n"
       "help: if this error is too confusing you may wish to retry without "
       "`--offline`\n",
       "[brax_server] the server does not have the crate nosuchcrate-xyz; "
       "builds here are offline, so cargo's advice to retry without "
       "--offline does not apply: commit a Cargo.lock and the server fetches "
       "the crates it names, or ask the operator to install "
       "librust-nosuchcrate-xyz+default-dev\n"},
      {"a version the server does not have",
       "error: failed to select a version for the requirement `serde = "
       "\"^99\"`\ncandidate versions found which didn't match: 1.0.152\n"
       "location searched: directory source `/usr/share/cargo/registry`\n",
       "[brax_server] the server does not have a version of the crate serde "
       "that matches ^99 (it has 1.0.152); builds here are offline, so "
       "cargo's advice to retry without --offline does not apply: commit a "
       "Cargo.lock and the server fetches the crates it names, or ask the "
       "operator to install librust-serde+default-dev\n"},
      {"a compile error", "error[E0425]: cannot find value `x`\n", ""},
      {"a marker cut off", "error: no matching package named `serde", ""},
  };
  // A failed EXPECT_EQ does not end the loop, so the remaining rows still run, and the trace says
  // which row a failure belongs to.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(missing_crate_hint(c.log), c.line);
  }
}

}  // namespace
}  // namespace brax::server

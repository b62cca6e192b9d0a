#include "fun_http_request/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace brax {
namespace {

// The probe runs once per process, so each case runs in a fresh child
// process ("threadsafe" death tests re-execute the test binary) that exits
// with 0 when the probe found what the case expects.
TEST(TrustStoreDeathTest, EnvironmentComesFirstWhenItNamesExistingPaths) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir directory;
  testing::write_file(directory / "bundle.pem", "");
  const std::string bundle = (directory / "bundle.pem").string();
  const std::string first_system_bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (!std::filesystem::exists(first_system_bundle))
    GTEST_SKIP() << "no system CA bundle";
  struct Case {
    const char* name;
    std::string file_variable;
    std::string directory_variable;
    std::string expected_file;
    std::string expected_first_directory;
  };
  const Case cases[] = {
      {"existing file and directory", bundle, directory.path().string(), bundle,
       directory.path().string()},
      {"missing paths fall back", (directory / "missing.pem").string(),
       (directory / "missing").string(), first_system_bundle, "/etc/ssl/certs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::setenv("SSL_CERT_FILE", c.file_variable.c_str(), 1);
          ::setenv("SSL_CERT_DIR", c.directory_variable.c_str(), 1);
          const TrustStore& store = probe_trust_store();
          bool as_expected =
              store.ca_file == c.expected_file &&
              !store.ca_directories.empty() &&
              store.ca_directories.front() == c.expected_first_directory;
          std::exit(as_expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace brax

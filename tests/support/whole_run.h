// Verbs for whole-program tests: a temp Cargo project, scripted HTTP replies
// and artifact archives made by an independent ZIP writer (python3 zipfile).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace brax::testing {

// The fixed console texts of a run.
inline constexpr std::string_view kBanner =
    "                BRAX CLIENT                \n"
    "-- Building Application on remote Server --\n"
    "Step 1: Read TOML content\n";

// "HTTP/1.1 <status>\r\nContent-Length: <n>\r\n\r\n<body>".
std::string http_reply(std::string_view status, std::string_view body);

// A ZIP archive of the given name -> contents entries, written by python3's
// zipfile (Deflate), as bytes.
std::string make_zip(const std::map<std::string, std::string>& entries);

// A temp directory holding a minimal Cargo project named `name`.
class CargoProject {
 public:
  explicit CargoProject(std::string_view name = "demo");
  const TempDir& dir() const { return dir_; }
  std::filesystem::path operator/(std::string_view relative) const {
    return dir_ / relative;
  }

  // Runs the client in the project against `server`.
  ProcessResult run_client_against(
      const TlsTestServer& server, StdoutMode mode = StdoutMode::kCapture,
      StderrMode stderr_mode = StderrMode::kCapture) const;

 private:
  TempDir dir_;
};

}  // namespace brax::testing

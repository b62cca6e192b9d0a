/*
 * Decides from the arguments alone whether the client runs, prints or complains. read_command_line
 * does the printing itself and returns which case it met; main starts the build on kRun and
 * otherwise turns the value into an exit status with command_line_status. Help and version text
 * goes through console_write, and main flushes the console before it returns.
 */
#include "client/command_line.h"

#include <cstdio>
#include <string_view>

#include "common/console.h"
#include "common/terminal_text.h"

namespace brax {
namespace {

// A mistake prints the first line alone, so that line must make sense without the rest.
constexpr std::string_view kUsage =
    "Usage: brax_client.exe [--help | --version]\n"
    "\n"
    "Run in a Cargo project's root directory (the one holding Cargo.toml)\n"
    "without arguments: builds the project on the remote build server and\n"
    "unpacks the executables and libraries it made into target/.\n"
    "\n"
    "Environment:\n"
    "  BRAX_SERVER_HOST, BRAX_SERVER_PORT  the build server, when not the\n"
    "                                      one this client was built for\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR         CAs trusted besides the system's\n"
    "  BRAX_CLIENT_CERT, BRAX_CLIENT_KEY   a client certificate and its key\n"
    "  BRAX_IO_TIMEOUT_SECONDS, BRAX_MAX_REPLY_BYTES, BRAX_MAX_ENTRIES\n"
    "                                      limits (see brax_client.exe(1))\n"
    "\n"
    "Exit status: 0 when the artifacts arrived in target/, 1 when the run\n"
    "ended without them, 2 for a mistake on the command line; a fatal error\n"
    "ends the process through SIGABRT with a report on standard error.\n";

}  // namespace

CommandLine read_command_line(int argc, const char* const* argv) {
  // Also covers argc 0, where argv[1] must not be read.
  if (argc <= 1) return CommandLine::kRun;
  const std::string_view first = argv[1];
  if (argc == 2 && first == "--help") {
    console_write(kUsage);
    return CommandLine::kHelp;
  }
  if (argc == 2 && first == "--version") {
    console_write("brax_client.exe " BRAX_VERSION "\n");
    return CommandLine::kVersion;
  }
  // The first argument that is not a whole command line on its own.
  const bool first_alone = first == "--help" || first == "--version";
  // "--help extra" blames "extra", since --help was fine by itself; "extra --help" blames "extra"
  // as the first argument.
  const std::string_view unexpected =
      argc > 2 && first_alone ? std::string_view(argv[2]) : first;
  const std::string_view usage_line = kUsage.substr(0, kUsage.find('\n') + 1);
  // The view has no terminator after its line break, so the precision ends the output there.
  std::fprintf(stderr, "brax_client.exe: unexpected argument \"%s\"\n%.*s",
               terminal_safe(unexpected).c_str(),
               static_cast<int>(usage_line.size()), usage_line.data());
  return CommandLine::kMistake;
}

int command_line_status(CommandLine command_line) {
  return command_line == CommandLine::kMistake ? 2 : 0;
}

}  // namespace brax

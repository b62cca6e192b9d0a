// The client's command line: a run takes no arguments; --help and
// --version only print, and anything else is a mistake the user hears of
// before any work is done.
#pragma once

namespace brax {

enum class CommandLine {
  kRun,      // no arguments: the remote build
  kHelp,     // --help: the usage text went to standard output
  kVersion,  // --version: the version went to standard output
  kMistake,  // anything else: the mistake and the usage went to standard error
};

// Reads `argv` (argc entries), writes what --help, --version or a mistake
// asks for, and says which it was.
CommandLine read_command_line(int argc, const char* const* argv);

// The process exit status for a command line that does not run: 0 for help
// and version, 2 for a mistake.
int command_line_status(CommandLine command_line);

}  // namespace brax

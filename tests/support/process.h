// Running programs from tests: the built client or real tools (7z, unzip,
// openssl), with their output captured and their way of ending recorded.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brax::testing {

enum class StdoutMode {
  kCapture,     // read everything the program writes
  kClosed,      // the descriptor is not open at all
  kReaderGone,  // a pipe whose reader has already gone away
};

enum class StderrMode {
  kCapture,   // read everything the program writes, through a pipe
  kTerminal,  // a pseudo-terminal in raw mode: isatty(2) holds, and the
              // bytes arrive as written (no line feed becomes "\r\n")
};

struct ProcessOptions {
  std::filesystem::path working_directory = ".";
  std::map<std::string, std::string> environment;  // added to the current one
  std::vector<std::string> unset_environment;
  StdoutMode stdout_mode = StdoutMode::kCapture;
  StderrMode stderr_mode = StderrMode::kCapture;
  // The width the terminal of StderrMode::kTerminal reports; 0 for none.
  unsigned short terminal_columns = 0;
  std::string input;  // written to standard input
  // Start the program from a small python3 process that reports its peak
  // memory: a child forked straight from a large test process would count
  // the test's own pages, which it shares until exec, as its peak.
  bool measure_peak_memory = false;
};

struct ProcessResult {
  std::string out;
  std::string err;
  bool exited = false;
  int exit_status = -1;   // when exited
  int signal_number = 0;  // when killed by a signal
  // Its largest resident set, with ProcessOptions::measure_peak_memory.
  long peak_memory_kib = 0;
};

// Runs argv[0] (searched on PATH) with the arguments and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const ProcessOptions& options = {});

// Runs the built brax_client.exe.
ProcessResult run_client(const ProcessOptions& options);

// Path of the built brax_client.exe.
std::filesystem::path client_path();

// True when `program` can be found on PATH.
bool have_program(const std::string& program);

}  // namespace brax::testing

/*
 * Turns the command line into ServerOptions, builds the usage text, and derives ports, targets and
 * the control socket path from options already filled in. Parsing runs in a fixed order: defaults,
 * an optional command word, the flags, checks across flags, and last the state directory. Bad
 * input ends the process instead of reaching the caller, so a returned ServerOptions has passed
 * these checks. The derived answers are computed afresh from the options on each call, and nothing
 * is cached between calls.
 */
#include "server/service/options.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <system_error>

#include "server/service/server_flags.h"

namespace brax::server {
namespace {

// Where Debian's librust-*-dev packages put their crate sources.
constexpr const char* kDebianCratesDir = "/usr/share/cargo/registry";

// The usage text's layout: a flag and its value name, its description from
// this column on, lines no longer than the width.
constexpr std::size_t kDescriptionColumn = 24;
constexpr std::size_t kWidth = 78;

// Prints the reason and the whole usage text to stderr and exits with status 2. Being noreturn, it
// lets the parser use a pointer or an argument right after the check that guards it.
[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "brax_server: " << message << "\n\n" << server_usage();
  std::exit(2);
}

// A variable that is set but empty counts as unset. The last resort is a relative path, which
// parse_server_options later resolves against the working directory.
std::filesystem::path default_state_dir() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    return std::filesystem::path(state) / "brax-server";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local/state/brax-server";
  return "brax-server-state";
}

// One flag's entry of the usage text: "  --name VALUE" and the description
// with its default, wrapped at word boundaries below the description column.
std::string usage_entry(const ServerFlag& flag) {
  std::string head = "  " + flag.name;
  if (!flag.value_name.empty()) head += " " + flag.value_name;
  std::string text = flag.help;
  if (const std::string shown = flag_default(flag); !shown.empty())
    text += " (default " + shown + ")";
  std::string entry = head;
  // Length of the current output line so far; every append below has to keep it in step, or
  // wrapping goes wrong.
  std::size_t column = head.size();
  const auto new_line = [&] {
    entry += "\n" + std::string(kDescriptionColumn, ' ');
    column = kDescriptionColumn;
  };
  // A head of up to 22 characters is padded to column 24, so at least two spaces follow it. A
  // longer one gets a single space: after 30 characters the description starts at column 31 of the
  // same line.
  if (column + 1 < kDescriptionColumn) {
    entry += std::string(kDescriptionColumn - column, ' ');
    column = kDescriptionColumn;
  } else {
    entry += ' ';
    ++column;
  }
  bool first = true;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view word(text.data() + at, end - at);
    // The 1 is the space before the word. At column 70 a 7-letter word ends exactly at 78 and
    // stays, while an 8-letter one wraps. Words are not split, so an overlong one sticks out.
    if (!first && column + 1 + word.size() > kWidth) {
      new_line();
    } else if (!first) {
      entry += ' ';
      ++column;
    }
    entry += word;
    column += word.size();
    first = false;
    // Steps over the space; after the last word this lands past the end of the text and stops the
    // loop.
    at = end + 1;
  }
  return entry + "\n";
}

}  // namespace

// Entries in listen replace host, port and target altogether. The result is never empty, which
// unnamed_target relies on when it calls front().
std::vector<ServedPort> served_ports(const ServerOptions& options) {
  if (!options.listen.empty()) return options.listen;
  return {{options.host, options.port, options.target}};
}

// Keeps the order of first appearance, ports before named targets. A port without a target
// contributes an empty string.
std::vector<std::string> served_targets(const ServerOptions& options) {
  std::vector<std::string> targets;
  const auto add = [&targets](const std::string& target) {
    if (std::find(targets.begin(), targets.end(), target) == targets.end())
      targets.push_back(target);
  };
  for (const ServedPort& port : served_ports(options)) add(port.target);
  for (const auto& [name, target] : options.target_names) add(target);
  return targets;
}

// One port without a target is enough to make the answer empty; otherwise the first port's target
// wins. Ports for A and B give A, ports for A and none give "".
std::string unnamed_target(const ServerOptions& options) {
  const std::vector<ServedPort> ports = served_ports(options);
  for (const ServedPort& port : ports)
    if (port.target.empty()) return "";
  return ports.front().target;
}

std::filesystem::path control_socket_path(const ServerOptions& options) {
  if (options.control_socket) return *options.control_socket;
  return options.state_dir / "control.sock";
}

std::string server_usage() {
  std::string usage = R"(Usage: brax_server [options]
       brax_server issue-client-cert NAME [--operator] [--state-dir DIR]
       brax_server revoke-client-cert NAME [--state-dir DIR]
       brax_server jobs [--state-dir DIR] [--control-socket PATH]
       brax_server cancel ID [--state-dir DIR] [--control-socket PATH]

HTTPS build service for brax_client.exe: receives a Cargo project, builds it
and hands back the executables and libraries. It runs the project's build
scripts and procedural macros, i.e. code from the client, each build in a
bubblewrap sandbox as an unprivileged build user. Sizes take K, M or G
suffixes (powers of 1024); times are in seconds.

)";
  // Flag entries come from the flag table, but the commands and routes around them are fixed text
  // and must be edited by hand.
  for (const ServerFlag& flag : server_flags()) usage += usage_entry(flag);
  usage += R"(
Operators' commands, on the state directory DIR:
  issue-client-cert NAME  a client certificate from DIR's client CA, written
                        to DIR/clients/NAME.pem and NAME-key.pem; with
                        --operator, an operator's, which may read the status
                        page and /metrics, see every job and cancel one, also
                        as NAME.p12 for a browser (its password is printed)
  revoke-client-cert NAME  revokes every certificate issued to NAME so far:
                        the CRL DIR/tls/client-crl.pem, which the running
                        server reads again when it changes
  jobs                  lists the jobs the running server keeps, asked through
                        its control socket
  cancel ID             has the running server cancel a job, through its
                        control socket; its log ends with "cancelled by the
                        operator"
Routes besides the client's POST /compile, /status and /download: GET /
(status page; operators), /metrics (Prometheus; operators, and anyone on
--metrics-listen), /livez and /readyz (anyone, no certificate needed).
Operators are clients with an operator's certificate, and the peers of the
control socket the kernel names as root, the server's user or a member of
--operator-group; never an address.
)";
  return usage;
}

ServerOptions parse_server_options(int argc, char** argv) {
  ServerOptions options;
  // Given before the flags are read, so that --crates-dir "" takes it away.
  std::error_code ignored;
  // With an error_code the check yields false instead of throwing when the directory cannot be
  // examined.
  if (std::filesystem::is_directory(kDebianCratesDir, ignored))
    options.crates_dir = kDebianCratesDir;
  // Index of the first flag: 1 without a command, 2 after a bare command, 3 after a command with
  // its argument.
  int first = 1;
  for (const ServerCommand& command : kServerCommands) {
    if (argc < 2 || std::string_view(argv[1]) != command.name) continue;
    options.command = command.name;
    first = 2;
    if (command.argument) {
      // Refusing a leading dash keeps "issue-client-cert --operator" from naming a client
      // "--operator".
      if (argc < 3 || argv[2][0] == '\0' || argv[2][0] == '-')
        usage_error(options.command + " needs a " + command.argument);
      options.command_argument = argv[2];
      first = 3;
    }
  }
  for (int i = first; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      std::cout << server_usage();
      std::exit(0);
    }
    // Accepted only with this command; elsewhere it goes through the table lookup like any other
    // flag.
    if (name == "--operator" && options.command == "issue-client-cert") {
      options.operator_certificate = true;
      continue;
    }
    const ServerFlag* flag = find_server_flag(name);
    if (flag == nullptr || !flag->apply)
      usage_error("unknown option: " + std::string(name));
    std::string_view value;
    if (!flag->value_name.empty()) {
      if (i + 1 >= argc)
        usage_error("missing value after " + std::string(name));
      // The next argument is consumed whatever it holds, so an empty value reaches apply too.
      value = argv[++i];
    }
    if (const std::optional<std::string> error = flag->apply(value, options))
      usage_error(*error);
  }
  // True when exactly one of the two is given; both or neither pass.
  if (options.cert_file.empty() != options.key_file.empty())
    usage_error("--cert and --key go together");
  // With ports of their own, a lone --target would name none of them.
  if (!options.listen.empty() && !options.target.empty())
    usage_error(
        "--target goes with --port; with --listen each port names its "
        "target (ADDR:PORT=TRIPLE)");
  // Done after the flags so that a given directory wins over the default.
  if (options.state_dir.empty()) options.state_dir = default_state_dir();
  options.state_dir = std::filesystem::absolute(options.state_dir);
  // Copied once the path is final, so the sandbox and the server agree on the same absolute
  // directory.
  options.sandbox.state_dir = options.state_dir;
  return options;
}

}  // namespace brax::server

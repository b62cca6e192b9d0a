#include "server/service/options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

namespace brax::server {
namespace {

// Where Debian's librust-*-dev packages put their crate sources.
constexpr const char* kDebianCratesDir = "/usr/share/cargo/registry";

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "brax_server: " << message << "\n\n" << server_usage();
  std::exit(2);
}

long long parse_number(std::string_view option, std::string_view text,
                       long long minimum) {
  long long value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() ||
      value < minimum)
    usage_error(std::string(option) + " needs a whole number of at least " +
                std::to_string(minimum) + ", not \"" + std::string(text) +
                "\"");
  return value;
}

// A byte count with an optional K, M or G suffix (powers of 1024).
std::uint64_t parse_size(std::string_view option, std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  const long long value = parse_number(option, text, 1);
  if (value > (1ll << (40 - shift)))
    usage_error(std::string(option) + " is too large");
  return static_cast<std::uint64_t>(value) << shift;
}

std::vector<std::string> split_words(std::string_view option,
                                     const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  if (words.empty()) usage_error(std::string(option) + " needs a command");
  return words;
}

std::filesystem::path default_state_dir() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    return std::filesystem::path(state) / "brax-server";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local/state/brax-server";
  return "brax-server-state";
}

}  // namespace

std::string server_usage() {
  return R"(Usage: brax_server [options]
       brax_server issue-client-cert NAME [--state-dir DIR]

HTTPS build service for brax_client.exe: receives a Cargo project, builds it
and hands back the executables and libraries. It runs the project's build
scripts and procedural macros, i.e. code from the client, each build in a
bubblewrap sandbox as an unprivileged build user.

  --host HOST           listen address (default 127.0.0.1)
  --port N              listen port, 0 for any free one (default 8443)
  --state-dir DIR       job directories and generated certificates
                        (default $XDG_STATE_HOME/brax-server or
                        ~/.local/state/brax-server)
  --cert FILE           server certificate chain (PEM); with --key
  --key FILE            its private key (PEM); with --cert
                        Without both, a local CA and a server certificate are
                        made in DIR on first start and reused later.
  --cert-name NAME      extra DNS name or IP address for the generated
                        certificate (repeatable)
  --target TRIPLE       build for this target, e.g. armv7-unknown-linux-
                        gnueabihf; artifacts still arrive as release/...
                        (default: the toolchain's own platform)
  --cargo PATH          the toolchain's cargo; its rustc beside it compiles
                        (default: the first cargo on PATH)
  --crates-dir DIR      crate sources that stand in for crates.io (default
                        /usr/share/cargo/registry when it exists; "" for none)
  --cache-size BYTES    warm-build caches kept, least recently used evicted
                        first, K/M/G suffixes (default 10G)
  --client-ca FILE      accept only clients with a certificate signed by
                        this CA (PEM); each job then answers only the
                        client that submitted it. issue-client-cert makes
                        DIR/tls/client-ca.pem and DIR/clients/NAME.pem
                        with NAME-key.pem
  --allow-anonymous     listen on a non-loopback address without
                        --client-ca (anyone who reaches the port may build);
                        without --client-ca the server otherwise listens on
                        loopback addresses only
  --build-command CMD   build command, split at spaces and run directly,
                        without a shell (default "cargo build --release
                        --offline", with "--target TRIPLE" when given)
  --build-shell SCRIPT  build command run as /bin/sh -c SCRIPT
  --profile NAME        artifacts are taken from target/NAME (default release)
  --workers N           builds running (locally) or followed (on Slurm) at
                        once (default 2)
  --max-queued N        jobs waiting for a worker (default 16)
  --max-jobs N          jobs kept in any state (default 64)
  --max-body BYTES      largest /compile request body however it is
                        framed, K/M/G suffixes (default 256M)
  --max-poll-body BYTES largest /status and /download body (default 4K)
  --max-unpacked BYTES  total size the files of one upload may unpack to
                        (default 4G)
  --max-entries N       files and directories in one upload (default 100000)
  --handshake-timeout SECS  time to complete the TLS handshake (default 10)
  --header-timeout SECS time to send a request's header block, and to wait
                        between requests on a kept-open connection
                        (default 10)
  --body-timeout SECS   time to send a whole request body, and to take a
                        whole reply (default 300)
  --max-connections N   connections open at once; more are closed as they
                        arrive (default 4096)
  --request-threads N   requests answered at the same time (default 4)
  --max-log BYTES       build log kept per job (default 8M)
  --job-timeout SECS    wall-clock limit of one build (default 900)
  --idle-timeout SECS   a job nobody polls for this long is stopped and
                        removed (default 600)
  --executor NAME       what runs the builds: local (this machine) or slurm
                        (each build a Slurm job via sbatch; DIR must be on a
                        file system every node shares) (default local)
  --slurm-partition P   Slurm partition for the builds (default the
                        cluster's)
  --slurm-account A     Slurm account charged (default the user's)
  --slurm-mem BYTES     memory per build, K/M/G suffixes (default 2G)
  --slurm-cpus N        CPUs per build (default 2)
  --slurm-program PATH  brax_server on the nodes, which runs each build in
                        the same sandbox as a local one (default: this
                        program's own path)
  --sandbox MODE        bwrap (default): every build in bubblewrap as the
                        build user, in its own mount, PID, IPC, UTS and
                        network namespaces, only its job directory writable;
                        none: builds run as the server's user, unconfined
                        (for hosts without user namespaces; warns)
  --build-user NAME     the unprivileged user builds run as when the server
                        runs as root (default brax-build)
  --build-network       let builds reach the network (default: loopback only)
  --build-processes N   tasks of one build, threads included (default 512)
  --build-memory BYTES  memory of one build (default 4G)
  --build-cpu SECS      CPU time of one build (default 3600)
  --build-disk BYTES    disk one build may fill under its job directory, and
                        its largest file (default 8G)
  --disk-budget BYTES   disk all kept jobs may take together (default 32G)
  --quiet               no line per request on standard output
  --help                this text
)";
}

ServerOptions parse_server_options(int argc, char** argv) {
  ServerOptions options;
  std::optional<std::string> crates_dir;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "issue-client-cert") {
    if (argc < 3 || argv[2][0] == '\0' || argv[2][0] == '-')
      usage_error("issue-client-cert needs a client NAME");
    options.issue_client_cert = argv[2];
    first = 3;
  }
  for (int i = first; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::cout << server_usage();
      std::exit(0);
    }
    if (option == "--quiet") {
      options.log_requests = false;
      continue;
    }
    if (option == "--build-network") {
      options.sandbox.network = true;
      continue;
    }
    if (option == "--allow-anonymous") {
      options.allow_anonymous = true;
      continue;
    }
    if (i + 1 >= argc)
      usage_error("unknown option or missing value: " + std::string(option));
    const std::string value = argv[++i];
    if (option == "--host") {
      options.host = value;
    } else if (option == "--port") {
      options.port = static_cast<int>(parse_number(option, value, 0));
      if (options.port > 65535) usage_error("--port must be at most 65535");
    } else if (option == "--state-dir") {
      options.state_dir = value;
    } else if (option == "--cert") {
      options.cert_file = value;
    } else if (option == "--key") {
      options.key_file = value;
    } else if (option == "--cert-name") {
      options.cert_names.push_back(value);
    } else if (option == "--target") {
      // It also names environment variables and a cache directory.
      if (value.empty() ||
          value.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_.-") !=
              std::string::npos)
        usage_error(
            "--target needs a target triple, such as "
            "armv7-unknown-linux-gnueabihf");
      options.target = value;
    } else if (option == "--cargo") {
      if (value.empty()) usage_error("--cargo needs a path");
      options.cargo = std::filesystem::absolute(value);
    } else if (option == "--crates-dir") {
      crates_dir = value;
    } else if (option == "--cache-size") {
      options.cache_size = parse_size(option, value);
    } else if (option == "--client-ca") {
      options.client_ca = std::filesystem::absolute(value);
    } else if (option == "--build-command") {
      options.build_command = split_words(option, value);
    } else if (option == "--build-shell") {
      options.build_command = {"/bin/sh", "-c", value};
    } else if (option == "--profile") {
      if (value.empty() || value.find('/') != std::string::npos ||
          value == "." || value == "..")
        usage_error("--profile needs a plain directory name");
      options.profile = value;
    } else if (option == "--workers") {
      options.workers = static_cast<int>(parse_number(option, value, 1));
    } else if (option == "--max-queued") {
      options.max_queued = static_cast<int>(parse_number(option, value, 1));
    } else if (option == "--max-jobs") {
      options.max_jobs = static_cast<int>(parse_number(option, value, 1));
    } else if (option == "--max-body") {
      options.max_body = static_cast<std::size_t>(parse_size(option, value));
    } else if (option == "--max-poll-body") {
      options.max_poll_body =
          static_cast<std::size_t>(parse_size(option, value));
    } else if (option == "--max-unpacked") {
      options.max_unpacked = parse_size(option, value);
    } else if (option == "--max-entries") {
      options.max_entries =
          static_cast<std::uint64_t>(parse_number(option, value, 1));
    } else if (option == "--handshake-timeout") {
      options.handshake_timeout =
          std::chrono::seconds(parse_number(option, value, 1));
    } else if (option == "--header-timeout") {
      options.header_timeout =
          std::chrono::seconds(parse_number(option, value, 1));
    } else if (option == "--body-timeout") {
      options.body_timeout =
          std::chrono::seconds(parse_number(option, value, 1));
    } else if (option == "--max-connections") {
      options.max_connections =
          static_cast<int>(parse_number(option, value, 1));
    } else if (option == "--request-threads") {
      options.request_threads =
          static_cast<int>(parse_number(option, value, 1));
    } else if (option == "--max-log") {
      options.max_log = static_cast<std::size_t>(parse_size(option, value));
    } else if (option == "--job-timeout") {
      options.job_timeout =
          std::chrono::seconds(parse_number(option, value, 1));
    } else if (option == "--idle-timeout") {
      options.idle_timeout =
          std::chrono::seconds(parse_number(option, value, 1));
    } else if (option == "--executor") {
      if (value != "local" && value != "slurm")
        usage_error("--executor takes local or slurm, not \"" + value + "\"");
      options.executor = value;
    } else if (option == "--slurm-partition") {
      options.slurm_partition = value;
    } else if (option == "--slurm-account") {
      options.slurm_account = value;
    } else if (option == "--slurm-mem") {
      options.slurm_mem = parse_size(option, value);
    } else if (option == "--slurm-cpus") {
      options.slurm_cpus = static_cast<int>(parse_number(option, value, 1));
    } else if (option == "--slurm-program") {
      if (value.empty()) usage_error("--slurm-program needs a path");
      options.slurm_program = std::filesystem::absolute(value);
    } else if (option == "--sandbox") {
      if (value == "bwrap")
        options.sandbox.mode = SandboxMode::kBubblewrap;
      else if (value == "none")
        options.sandbox.mode = SandboxMode::kNone;
      else
        usage_error("--sandbox is bwrap or none, not \"" + value + "\"");
    } else if (option == "--build-user") {
      if (value.empty()) usage_error("--build-user needs a user name");
      options.sandbox.build_user = value;
    } else if (option == "--build-processes") {
      options.sandbox.limits.processes =
          static_cast<int>(parse_number(option, value, 1));
    } else if (option == "--build-memory") {
      options.sandbox.limits.memory = parse_size(option, value);
    } else if (option == "--build-cpu") {
      options.sandbox.limits.cpu =
          std::chrono::seconds(parse_number(option, value, 1));
    } else if (option == "--build-disk") {
      options.sandbox.limits.disk = parse_size(option, value);
    } else if (option == "--disk-budget") {
      options.disk_budget = parse_size(option, value);
    } else {
      usage_error("unknown option: " + std::string(option));
    }
  }
  if (options.cert_file.empty() != options.key_file.empty())
    usage_error("--cert and --key go together");
  if (!crates_dir) {
    std::error_code ignored;
    if (std::filesystem::is_directory(kDebianCratesDir, ignored))
      options.crates_dir = kDebianCratesDir;
  } else if (!crates_dir->empty()) {
    options.crates_dir = std::filesystem::absolute(*crates_dir);
  }
  if (options.state_dir.empty()) options.state_dir = default_state_dir();
  options.state_dir = std::filesystem::absolute(options.state_dir);
  options.sandbox.state_dir = options.state_dir;
  return options;
}

}  // namespace brax::server

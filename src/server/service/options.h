// Settings of brax_server: where it listens, where it keeps its state, what it
// runs for a job and the limits that keep one client from exhausting it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/sandbox/sandbox.h"

namespace brax::server {

// The keyword that names the toolchain's own platform where a target triple
// goes (--listen ...=host, --target host): such jobs build without --target.
inline constexpr const char* kHostTarget = "host";

// One HTTPS port and the target the jobs that come in on it build for.
struct ServedPort {
  std::string host;
  int port = 0;        // 0 picks a free port
  std::string target;  // a triple; "" for the toolchain's own platform
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8443;  // 0 picks a free port
  // Job directories and the generated certificates live here.
  std::filesystem::path state_dir;
  // Both given: served as they are. Both empty: a local CA and a server
  // certificate are made in state_dir on first start and reused later.
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  // Names added to the generated certificate besides localhost and the
  // loopback addresses (e.g. the name clients use for a container).
  std::vector<std::string> cert_names;
  // Non-empty: the generated CA is also written here, readable by all (the
  // state directory is private), and the trust line names this file.
  std::filesystem::path publish_ca;
  // Non-empty: the public key builds' provenance is signed with is also
  // written here, readable by all.
  std::filesystem::path publish_signing_key;
  // Non-empty: clients must present a certificate signed by this CA (PEM),
  // and each job answers only the certificate subject that submitted it.
  std::filesystem::path client_ca;
  // Listening on a non-loopback address without client_ca needs this.
  bool allow_anonymous = false;
  // The control socket, the local operators' way in (see
  // control_socket_path); "" for none.
  std::optional<std::filesystem::path> control_socket;
  // Members of this group may use the control socket besides root and the
  // server's own user; empty: nobody else.
  std::string operator_group;
  // "HOST:PORT" of a plain-HTTP listener for /metrics, /livez and /readyz,
  // on a loopback address only; empty: none.
  std::string metrics_listen;
  // Non-empty: an operator's command instead of serving (see kServerCommands),
  // with its NAME or ID in command_argument.
  std::string command;
  std::string command_argument;
  // issue-client-cert --operator: the certificate is an operator's.
  bool operator_certificate = false;

  // The build, run in the job directory without a shell (argv as given).
  // Empty: `cargo build --release --offline [--target TRIPLE]` with the
  // toolchain below.
  std::vector<std::string> build_command;
  // The toolchain's cargo; empty: the first `cargo` on PATH. Its own rustc,
  // beside it, is the compiler (RUSTC), whatever else PATH offers.
  std::filesystem::path cargo;
  // More toolchains a project's pin (rust-toolchain.toml) may pick: each a
  // name and its cargo (absolute), its rustc beside it.
  std::vector<std::pair<std::string, std::filesystem::path>> toolchains;
  // Target triple the builds are for; empty: the toolchain's own host.
  std::string target;
  // --listen: each port with its own target, in place of host:port for
  // target above; empty: that one port.
  std::vector<ServedPort> listen;
  // --target-for-name: a server name a client asks for in its TLS hello
  // (SNI) and the target its jobs then build for, whichever port it reached.
  std::vector<std::pair<std::string, std::string>> target_names;
  // A local directory of crate sources that replaces crates.io (Cargo's
  // source replacement); empty: none. Defaults to Debian's packaged crates
  // when that directory exists.
  std::filesystem::path crates_dir;
  // The sparse registry the crates a Cargo.lock names are fetched from when
  // neither the crate store nor crates_dir has them; empty: nothing is
  // fetched.
  std::string registry = "https://index.crates.io/";
  // A CA (PEM) trusted for the registry besides the system's store.
  std::filesystem::path registry_ca;
  // The crate store (<state_dir>/crates) evicts least recently used crates
  // once they take more than this, bytes.
  std::uint64_t crate_store_size = std::uint64_t{4} << 30;
  // Largest .crate fetched, bytes.
  std::uint64_t crate_max_size = std::uint64_t{64} << 20;
  // Time one download may take, config.json included.
  std::chrono::milliseconds fetch_timeout = std::chrono::seconds(120);
  // NAME=VALUE entries every build gets besides the toolchain's (replacing
  // those of the same name); refuse_build_variable() has passed each.
  std::vector<std::string> build_environment;
  // Warm-build caches, one per client, package and target, are evicted least
  // recently used first once they take more than this, bytes.
  std::uint64_t cache_size = std::uint64_t{10} << 30;
  // Shared dependency layers (compiled registry crates, shared by every
  // client) are evicted least recently used first past this, bytes; 0
  // turns them off.
  std::uint64_t layer_store_size = std::uint64_t{20} << 30;
  // Directory below target/ whose executables and libraries are the artifacts.
  std::string profile = "release";

  int workers = 2;      // builds that run at the same time
  int max_queued = 16;  // jobs waiting for a worker
  // Jobs whose outcome nobody has read yet (waiting, running, ended and not
  // yet polled); a job read once waits only for its expiry.
  int max_jobs = 64;
  // One client identity's share (its certificate subject; every client
  // without one is the same anonymous identity): jobs whose outcome it has
  // not read, jobs waiting, and builds running at once.
  int client_jobs = 16;
  int client_queue = 8;
  int client_builds = 2;
  std::size_t max_body = 256u << 20;     // /compile request body, bytes
  std::size_t max_poll_body = 4u << 10;  // /status and /download bodies
  // Request body bytes held at once across all connections; a body over
  // 64 KiB that does not fit beside the others is refused with 503.
  std::uint64_t max_body_memory = std::uint64_t{256} << 20;
  // Total size an upload's files declare they unpack to, bytes. The decoders
  // never write more than an entry declares, so this bounds the disk a job
  // takes before its build starts.
  std::uint64_t max_unpacked = std::uint64_t{4} << 30;
  std::uint64_t max_entries = 100'000;  // files and directories per upload
  // A build's artifact archive: the apparent sizes of its files, bytes.
  std::uint64_t max_artifacts = std::uint64_t{1} << 30;
  // Connections: time to finish the TLS handshake, to send a request's
  // header block, to send its body (and to take the reply).
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds body_timeout = std::chrono::seconds(300);
  int max_connections = 4096;  // open at once; more are closed at accept
  // A kept-open connection closes after the reply that reaches either.
  std::chrono::milliseconds max_connection_age = std::chrono::seconds(300);
  int max_connection_requests = 1000;
  int request_threads = 4;         // requests answered at the same time
  std::size_t max_log = 8u << 20;  // build log per job, bytes
  std::chrono::milliseconds job_timeout = std::chrono::minutes(15);
  // A job nobody asked about for this long is stopped and removed.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  // A finished job stays this long after its first whole download, for a
  // client that lost it on the way to ask again (the idle time-out still
  // ends it when that comes first).
  std::chrono::milliseconds download_grace = std::chrono::minutes(1);
  // Where and as whom builds run, and their limits.
  SandboxSettings sandbox;
  // Disk all kept jobs may reserve together, bytes: an upload reserves what
  // its files declare when it is accepted, until its job is gone.
  std::uint64_t disk_budget = std::uint64_t{32} << 30;
  // One client identity's share of it, bytes; 0: a quarter of disk_budget,
  // so three identities holding all they may still leave a quarter.
  std::uint64_t client_disk = 0;
  // Free space the state directory's file system keeps: below it new
  // uploads are refused, so the jobs held can still be finished and fetched.
  std::uint64_t min_free_disk = std::uint64_t{512} << 20;
  bool log_requests = true;  // one line per request on standard output

  // What runs the builds: "local" (this machine, `workers` at once) or
  // "slurm" (each build a Slurm job; `workers` of them followed at once).
  std::string executor = "local";
  // Slurm only: where the jobs go and what they ask for.
  std::string slurm_partition;  // empty: the cluster's default
  std::string slurm_account;    // empty: the user's default
  std::uint64_t slurm_mem = std::uint64_t{2} << 30;  // bytes, --mem
  int slurm_cpus = 2;                                // -c
  // brax_server as the nodes find it, for the builds' batch scripts; empty:
  // this program's own path.
  std::filesystem::path slurm_program;
};

// The operator's commands: the first argument, and whether a NAME or ID
// follows it.
struct ServerCommand {
  const char* name;
  const char* argument;  // "NAME", "ID" or nullptr
};
inline constexpr ServerCommand kServerCommands[] = {
    {"issue-client-cert", "NAME"},
    {"revoke-client-cert", "NAME"},
    {"jobs", nullptr},
    {"cancel", "ID"},
};

// Reads the command line. --help prints the usage and exits with status 0;
// an unknown option or a bad value prints the usage to standard error and
// exits with status 2. state_dir comes back absolute.
ServerOptions parse_server_options(int argc, char** argv);

// The ports the server listens on, each with its target: the --listen ones,
// or else the one of --host, --port and --target.
std::vector<ServedPort> served_ports(const ServerOptions& options);

// Every target the server builds for, each once, in the order they are
// first named: the served ports' targets, then those of --target-for-name.
std::vector<std::string> served_targets(const ServerOptions& options);

// The target a job that names none was built for (jobs of versions that kept
// no target): the host when one port serves it, else the first port's.
std::string unnamed_target(const ServerOptions& options);

// The control socket's path: the one given, or <state_dir>/control.sock;
// empty when "" was given.
std::filesystem::path control_socket_path(const ServerOptions& options);

// The usage text printed by --help.
std::string server_usage();

}  // namespace brax::server

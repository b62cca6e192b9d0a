// brax_server: the HTTPS build service behind brax_client.exe.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fatal.h"
#include "common/file_descriptor.h"
#include "common/out_of_memory.h"
#include "server/executors/run_build_command.h"
#include "server/http/http_listener.h"
#include "server/ops/commands.h"
#include "server/provenance/signing_key.h"
#include "server/provenance/verify_command.h"
#include "server/sandbox/build_cgroup.h"
#include "server/service/build_server.h"
#include "server/service/options.h"
#include "server/tls/certificates.h"

using namespace brax::server;

namespace {

// An operator's command on the state directory instead of serving.
int run_command(const ServerOptions& options) {
  const std::string& command = options.command;
  if (command == "issue-client-cert")
    return issue_client_command(options.state_dir, options.command_argument,
                                options.operator_certificate,
                                options.client_ca);
  if (command == "revoke-client-cert")
    return revoke_client_command(options.state_dir, options.command_argument);
  if (command == "jobs")
    return list_jobs_command(options.state_dir, control_socket_path(options));
  return cancel_job_command(options.state_dir, control_socket_path(options),
                            options.command_argument);
}

// Copies the CA clients trust (or the key builds are signed with) to
// `published` (mode 0644) when it differs, so users who may not read the
// private state directory can still trust the server. Fatal stop, naming
// `flag`, when it cannot be written.
void publish_file(const std::filesystem::path& ca,
                  const std::filesystem::path& published, const char* flag) {
  const std::string text = brax::read_file_text(ca);
  if (brax::read_file_text(published) == text) return;
  const std::filesystem::path temporary = published.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
      brax::fatal_stop("Failed to write " + temporary.string(),
                       "check that the directory exists and the server may "
                       "write it (" +
                           std::string(flag) + ")");
  }
  std::filesystem::permissions(temporary, std::filesystem::perms(0644));
  std::error_code error;
  std::filesystem::rename(temporary, published, error);
  if (error)
    brax::fatal_stop("Failed to write " + published.string(), error.message());
}

// Without client authentication anyone who reaches the port may run code
// here, so only the host's own users may reach it unless the operator says
// otherwise.
void check_host_exposure(const ServerOptions& options,
                         const std::string& host) {
  if (is_loopback_host(host)) return;
  if (!options.allow_anonymous) {
    std::fprintf(stderr,
                 "brax_server: refusing to listen on %s without client "
                 "authentication: give --client-ca FILE, or "
                 "--allow-anonymous to let anyone who reaches the port run "
                 "builds\n",
                 host.c_str());
    std::exit(2);
  }
  std::fprintf(stderr,
               "brax_server: warning: listening on %s without client "
               "authentication (--allow-anonymous): anyone who reaches the "
               "port may run builds here\n",
               host.c_str());
}

void check_exposure(const ServerOptions& options) {
  if (!options.client_ca.empty()) return;
  for (const ServedPort& port : served_ports(options))
    check_host_exposure(options, port.host);
}

// "https://HOST:PORT" for the one port of --host and --port, else each
// port with its target: "https://HOST:PORT for TRIPLE, ...".
std::string listening_text(const ServerOptions& options,
                           const std::vector<int>& bound) {
  const std::vector<ServedPort> ports = served_ports(options);
  std::string text;
  for (std::size_t i = 0; i < ports.size() && i < bound.size(); ++i) {
    const bool bracketed = ports[i].host.find(':') != std::string::npos;
    if (!text.empty()) text += ", ";
    text += "https://" +
            (bracketed ? "[" + ports[i].host + "]" : ports[i].host) + ":" +
            std::to_string(bound[i]);
    if (!options.listen.empty())
      text += " for " + (ports[i].target.empty() ? std::string(kHostTarget)
                                                 : ports[i].target);
  }
  return text;
}

// Every connection is a descriptor; the soft limit (often 1024) would cap
// clients long before the connection limit does.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  brax::set_program_name("brax_server");
  // A failed allocation anywhere is reported, not std::terminate.
  brax::install_out_of_memory_report();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A Slurm batch script's one command on the node: not a server at all.
  if (argc > 1 && std::string_view(argv[1]) == kRunBuildCommand)
    return run_build_command(std::vector<std::string>(argv + 2, argv + argc));
  // A user's check of a build's record, anywhere: no state, no server.
  if (argc > 1 && std::string_view(argv[1]) == kVerifyProvenanceCommand)
    return verify_provenance_command(
        std::vector<std::string>(argv + 2, argv + argc));
  // A refused start is an ordinary failure to a service manager, not a
  // crash: exit status 1 with the report, until the server serves.
  brax::set_fatal_exit_status(1);
  const ServerOptions options = parse_server_options(argc, argv);
  if (!options.command.empty()) return run_command(options);
  check_exposure(options);
  raise_descriptor_limit();
  // Before any thread: moving into a leaf group moves the whole process.
  if (const std::string settled = settle_service_cgroup(); !settled.empty())
    std::printf("%s\n", settled.c_str());

  // SIGINT and SIGTERM are taken with sigwait, so they are blocked before
  // any other thread starts and inherits the mask.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::filesystem::path certificate = options.cert_file;
  std::filesystem::path key = options.key_file;
  if (certificate.empty()) {
    const std::string earlier_ca =
        brax::read_file_text(options.state_dir / "tls/ca.pem");
    // Every address served is a name clients may reach it by.
    const std::vector<ServedPort> ports = served_ports(options);
    std::vector<std::string> extra = options.cert_names;
    for (std::size_t i = 1; i < ports.size(); ++i)
      extra.push_back(ports[i].host);
    const TlsFiles files =
        ensure_certificates(options.state_dir / "tls",
                            certificate_names(ports.front().host, extra));
    certificate = files.server_certificate;
    key = files.server_key;
    std::filesystem::path trusted = files.ca_certificate;
    if (!options.publish_ca.empty()) {
      publish_file(files.ca_certificate, options.publish_ca, "--publish-ca");
      trusted = options.publish_ca;
    }
    // A new name (--cert-name, --host) or an expiring certificate makes a new
    // CA, and clients that trust the old one fail their handshakes.
    if (!earlier_ca.empty() &&
        earlier_ca != brax::read_file_text(files.ca_certificate))
      std::fprintf(stderr,
                   "brax_server: warning: made a new CA and server "
                   "certificate, for new names (--host, --cert-name) or "
                   "because the old one was due to expire; clients must "
                   "trust the new %s\n",
                   trusted.c_str());
    std::printf("Clients trust this server with:\n  export SSL_CERT_FILE=%s\n",
                trusted.c_str());
  }

  BuildServer server(options, certificate, key);
  std::printf("%s\n", server.build_setup().c_str());
  if (!options.publish_signing_key.empty()) {
    publish_file(signing_public_key(options.state_dir),
                 options.publish_signing_key, "--publish-signing-key");
    std::printf("Builds' provenance records verify with %s\n",
                options.publish_signing_key.c_str());
  }
  server.bind();
  std::printf("brax_server listening on %s (state in %s)\n",
              listening_text(options, server.ports()).c_str(),
              options.state_dir.c_str());
  if (const std::filesystem::path control = control_socket_path(options);
      !control.empty())
    std::printf(
        "operators: brax_server jobs --state-dir %s, or curl "
        "--unix-socket %s http://localhost/metrics\n",
        options.state_dir.c_str(), control.c_str());
  if (const int metrics = server.monitoring_port(); metrics != 0)
    std::printf(
        "monitoring without authentication on http://%s:%d/metrics\n",
        options.metrics_listen.substr(0, options.metrics_listen.rfind(':'))
            .c_str(),
        metrics);
  // From here on nothing stops the service (outcome.h): a fatal stop would
  // be a fault of the server's own, and ends it as a crash.
  brax::set_fatal_exit_status(0);

  // Serving runs on its own thread so this one can wait for the signal; an
  // accept loop that ends by itself signals the same way.
  std::thread serving([&server] {
    server.serve();
    ::kill(::getpid(), SIGTERM);
  });
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  std::printf("brax_server: stopping\n");
  server.stop();
  serving.join();
  return 0;
}

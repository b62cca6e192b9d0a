// brax_server: the HTTPS build service behind brax_client.exe.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fatal.h"
#include "common/out_of_memory.h"
#include "server/executors/run_build_command.h"
#include "server/http/http_listener.h"
#include "server/service/build_server.h"
#include "server/service/options.h"
#include "server/tls/certificates.h"

using namespace brax::server;

namespace {

int issue_client_cert(const ServerOptions& options) {
  if (!is_client_name(options.issue_client_cert)) {
    std::fprintf(stderr,
                 "brax_server: a client name is 1 to 64 letters, digits, "
                 "'.', '_' and '-', not \"%s\"\n",
                 options.issue_client_cert.c_str());
    return 2;
  }
  const ClientFiles files = issue_client_certificate(
      options.state_dir / "tls", options.state_dir / "clients",
      options.issue_client_cert);
  std::printf(
      "Client certificate for %s:\n"
      "  export BRAX_CLIENT_CERT=%s\n"
      "  export BRAX_CLIENT_KEY=%s\n"
      "Start the server with --client-ca %s\n",
      options.issue_client_cert.c_str(), files.client_certificate.c_str(),
      files.client_key.c_str(), files.ca_certificate.c_str());
  return 0;
}

// Without client authentication anyone who reaches the port may run code
// here, so only the host's own users may reach it unless the operator says
// otherwise.
void check_exposure(const ServerOptions& options) {
  if (!options.client_ca.empty() || is_loopback_host(options.host)) return;
  if (!options.allow_anonymous) {
    std::fprintf(stderr,
                 "brax_server: refusing to listen on %s without client "
                 "authentication: give --client-ca FILE, or "
                 "--allow-anonymous to let anyone who reaches the port run "
                 "builds\n",
                 options.host.c_str());
    std::exit(2);
  }
  std::fprintf(stderr,
               "brax_server: warning: listening on %s without client "
               "authentication (--allow-anonymous): anyone who reaches the "
               "port may run builds here\n",
               options.host.c_str());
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
  const ServerOptions options = parse_server_options(argc, argv);
  if (!options.issue_client_cert.empty()) return issue_client_cert(options);
  check_exposure(options);
  raise_descriptor_limit();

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
    const TlsFiles files = ensure_certificates(
        options.state_dir / "tls",
        certificate_names(options.host, options.cert_names));
    certificate = files.server_certificate;
    key = files.server_key;
    std::printf("Clients trust this server with:\n  export SSL_CERT_FILE=%s\n",
                files.ca_certificate.c_str());
  }

  BuildServer server(options, certificate, key);
  std::printf("%s\n", server.build_setup().c_str());
  const int port = server.bind();
  std::printf("brax_server listening on https://%s:%d (state in %s)\n",
              options.host.c_str(), port, options.state_dir.c_str());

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

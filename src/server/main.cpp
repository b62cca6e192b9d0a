// brax_server: the HTTPS build service behind brax_client.exe.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "common/fatal.h"
#include "server/build_server.h"
#include "server/certificates.h"
#include "server/options.h"

using namespace brax::server;

int main(int argc, char** argv) {
  brax::set_program_name("brax_server");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const ServerOptions options = parse_server_options(argc, argv);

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

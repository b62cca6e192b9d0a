// Revocation as the listener applies it: the client CA's CRL in the state
// directory is read again whenever the file changes, with no restart, and
// every later handshake checks the client's certificate against it.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace brax::server {

class ClientCrlWatch {
 public:
  // `crl`: the CRL file (PEM), which may not exist yet; `client_ca`: the CA
  // file the listener verifies clients with.
  ClientCrlWatch(std::filesystem::path crl, std::filesystem::path client_ca);

  // When the file is new, changed or gone since the last call, gives
  // `context` a certificate store of the client CA with the CRL (or
  // without, once the file is gone) and returns a line for the server's log;
  // "" when nothing changed. A CRL that does not parse or that the client CA
  // did not sign is not applied, and the line says so. Call on the thread
  // that runs the handshakes.
  std::string refresh(SSL_CTX* context);

 private:
  const std::filesystem::path crl_;
  const std::filesystem::path client_ca_;
  // What the file was at the last look; inode 0: no file.
  ino_t inode_ = 0;
  off_t size_ = 0;
  timespec modified_{};
};

}  // namespace brax::server

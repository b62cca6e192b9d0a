// Revocation as the listener applies it. The client CA's CRL in the state
// directory is read again whenever the file changes, with no restart; every
// handshake and every request on a connection already open is checked
// against the CRL in force. It fails closed: once a CRL is in force, a file
// that goes missing, cannot be read or parsed, is not signed by the client
// CA or is past its next update leaves the last good one in force (with a
// warning), and a copy of that one is kept so a restart does not forget it.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace brax::server {

class ClientCrlWatch {
 public:
  // `crl`: the CRL file (PEM), which may not exist yet; `in_force`: where
  // the CRL in force is copied; `client_ca`: the CA file the listener
  // verifies clients with.
  ClientCrlWatch(std::filesystem::path crl, std::filesystem::path in_force,
                 std::filesystem::path client_ca);
  ~ClientCrlWatch();
  ClientCrlWatch(const ClientCrlWatch&) = delete;
  ClientCrlWatch& operator=(const ClientCrlWatch&) = delete;

  // At start-up: makes `context`'s handshakes check the CRL in force and
  // reads the file. Returns why the server must not start ("" when it may):
  // the file is there but unusable, or it is gone while a copy of a CRL in
  // force says revocation was in use.
  std::string start(SSL_CTX* context);

  // When the file is new, changed or gone since the last call, applies it
  // (or keeps the last good one) and returns a line for the server's log,
  // starting "warning: " when the file could not be used; "" when nothing
  // changed. Call on the thread that runs the handshakes.
  std::string refresh(SSL_CTX* context);

  // Whether the CRL in force revokes the certificate `ssl`'s peer
  // presented (false without one).
  bool revokes(SSL* ssl) const;

 private:
  struct State;
  const std::filesystem::path crl_;
  const std::filesystem::path in_force_path_;
  const std::filesystem::path client_ca_;
  std::unique_ptr<State> state_;
  // What the file was at the last look; inode 0: no file.
  ino_t inode_ = 0;
  off_t size_ = 0;
  timespec modified_{};
};

// The subject of the certificate whose revocation failed `ssl`'s handshake;
// "" when that was not why.
std::string revoked_subject(SSL* ssl);

}  // namespace brax::server

// The server side of TLS for the listener: its certificate and key, the
// client CA it verifies clients against, and the identity a verified client
// certificate gives a request.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace brax::server {

// Sets `context` up to serve: TLS 1.2 or later, `certificate` (chain, PEM)
// with `key` (PEM) and, when `client_ca` is not empty, a client certificate
// asked for and, when given, verified against that CA (a client may give
// none: the listener decides per route). Start-up only: a fatal stop when a
// file is unusable.
void configure_server_context(SSL_CTX* context,
                              const std::filesystem::path& certificate,
                              const std::filesystem::path& key,
                              const std::filesystem::path& client_ca);

// Has every handshake on `context` note which of `names` (DNS names, lower
// case) the client's hello asks for by SNI, for requested_name. Read from
// the hello itself, so a resumed session never answers with the name of the
// handshake it came from. `names` must outlive the context.
void note_requested_names(SSL_CTX* context,
                          const std::vector<std::string>* names);

// The index among those names of the one this connection's hello asked for;
// nothing when it asked for none of them (or for no name at all).
std::optional<std::size_t> requested_name(SSL* ssl);

// Whether the client's verified certificate carries the operators' unit
// (kOperatorUnit) in its subject.
bool presents_operator(SSL* ssl);

// The subject of the client's verified certificate, "CN=a,O=b" style; empty
// when the client gave none; nothing, with *error set, when it cannot be
// printed (the connection is then refused, the service goes on).
std::optional<std::string> peer_identity(SSL* ssl, std::string* error);

}  // namespace brax::server

// Where extra trusted CA certificates live on this machine: probed once per
// process, on the first connection, and reused by every later one.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brax {

struct TrustStore {
  std::optional<std::string> ca_file;
  std::vector<std::string> ca_directories;
};

// $SSL_CERT_FILE when it names an existing path, else the first existing
// well-known bundle; $SSL_CERT_DIR when it exists, then each existing
// well-known certificate directory. Computed on the first call only.
const TrustStore& probe_trust_store();

// When $SSL_CERT_FILE is set but names no file that can be read: a line for
// the user naming the file and why ("SSL_CERT_FILE names /x.pem, which
// cannot be read: No such file or directory (os error 2)"); else nothing.
// The probe passes over such a file silently, so a failed handshake alone
// would not show it.
std::optional<std::string> unreadable_ca_file_hint();

}  // namespace brax

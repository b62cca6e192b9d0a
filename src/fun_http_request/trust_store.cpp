/*
 * Finds CA certificates by checking which paths exist, asking the environment before the built-in
 * lists. The result holds at most one bundle file but any number of directories, and it is kept in
 * a function-local static. The hint works apart from that cached result: it reads the environment
 * again and really opens the file, because existence alone does not prove that it can be read.
 */
#include "fun_http_request/trust_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/fatal.h"
#include "common/file_descriptor.h"

namespace brax {
namespace {

// Bundle locations of the common Linux distributions, most likely first.
constexpr std::string_view kCaFileCandidates[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
    "/opt/etc/ssl/certs/ca-certificates.crt",
    "/etc/ssl/certs/cacert.pem",
};

constexpr std::string_view kCaDirectoryCandidates[] = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
    "/etc/security/certificates",
};

// stat() follows symbolic links, so a dangling link does not count.
bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Unset, empty and dangling values all give nothing, since stat() fails on an empty path too.
std::optional<std::string> existing_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !exists(value)) return std::nullopt;
  return std::string(value);
}

TrustStore probe() {
  TrustStore store;
  store.ca_file = existing_variable("SSL_CERT_FILE");
  for (std::string_view candidate : kCaFileCandidates) {
    // Tested before each candidate, so a bundle from the environment is kept and otherwise the
    // first match ends the search.
    if (store.ca_file) break;
    if (exists(std::string(candidate))) store.ca_file = std::string(candidate);
  }
  // Directories accumulate instead of excluding each other. Duplicates stay: with
  // SSL_CERT_DIR=/etc/ssl/certs, that path is listed twice if it exists.
  if (auto directory = existing_variable("SSL_CERT_DIR"))
    store.ca_directories.push_back(*directory);
  for (std::string_view candidate : kCaDirectoryCandidates) {
    if (exists(std::string(candidate)))
      store.ca_directories.emplace_back(candidate);
  }
  return store;
}

}  // namespace

std::optional<std::string> unreadable_ca_file_hint() {
  const char* path = std::getenv("SSL_CERT_FILE");
  if (path == nullptr || *path == '\0') return std::nullopt;
  int error_number = 0;
  FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat info;
  if (file.get() < 0) {
    error_number = errno;
  } else if (::fstat(file.get(), &info) != 0) {
    // open() with O_RDONLY succeeds on a directory, so the type needs its own check, and EISDIR is
    // supplied by hand because no call has failed.
    error_number = errno;
  } else if (S_ISDIR(info.st_mode)) {
    error_number = EISDIR;
  } else {
    return std::nullopt;
  }
  return std::string("SSL_CERT_FILE names ") + path +
         ", which cannot be read: " + describe_os_error(error_number);
}

const TrustStore& probe_trust_store() {
  // Initialised once even when threads race here; changes to the environment after that have no
  // effect on the result.
  static const TrustStore store = probe();
  return store;
}

}  // namespace brax

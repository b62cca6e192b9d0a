#include "server/sandbox/library_hint.h"

#include <utility>

#include "server/sandbox/toolchain.h"

namespace brax::server {
namespace {

// How tools say a library is missing; the name follows the marker.
constexpr std::string_view kMarkers[] = {
    "cannot find -l",                   // GNU ld, gold
    "unable to find library -l",        // lld
    "could not find system library '",  // the pkg-config crate
};

// Common libraries by every name a build gives them (-l name and pkg-config
// name), with the Debian package that holds their headers, link library and
// .pc file.
constexpr std::pair<std::string_view, std::string_view> kPackages[] = {
    {"z", "zlib1g-dev"},
    {"zlib", "zlib1g-dev"},
    {"ssl", "libssl-dev"},
    {"crypto", "libssl-dev"},
    {"openssl", "libssl-dev"},
    {"libssl", "libssl-dev"},
    {"libcrypto", "libssl-dev"},
    {"sqlite3", "libsqlite3-dev"},
    {"bz2", "libbz2-dev"},
    {"bzip2", "libbz2-dev"},
    {"lzma", "liblzma-dev"},
    {"liblzma", "liblzma-dev"},
    {"zstd", "libzstd-dev"},
    {"libzstd", "libzstd-dev"},
    {"curl", "libcurl4-openssl-dev"},
    {"libcurl", "libcurl4-openssl-dev"},
    {"ssh2", "libssh2-1-dev"},
    {"libssh2", "libssh2-1-dev"},
    {"git2", "libgit2-dev"},
    {"libgit2", "libgit2-dev"},
    {"gpiod", "libgpiod-dev"},
    {"libgpiod", "libgpiod-dev"},
    {"udev", "libudev-dev"},
    {"libudev", "libudev-dev"},
    {"usb-1.0", "libusb-1.0-0-dev"},
    {"libusb-1.0", "libusb-1.0-0-dev"},
    {"dbus-1", "libdbus-1-dev"},
    {"ffi", "libffi-dev"},
    {"libffi", "libffi-dev"},
    {"pq", "libpq-dev"},
    {"libpq", "libpq-dev"},
    {"png", "libpng-dev"},
    {"png16", "libpng-dev"},
    {"libpng", "libpng-dev"},
    {"xml2", "libxml2-dev"},
    {"libxml-2.0", "libxml2-dev"},
    {"asound", "libasound2-dev"},
    {"alsa", "libasound2-dev"},
    {"systemd", "libsystemd-dev"},
    {"libsystemd", "libsystemd-dev"},
    {"pcap", "libpcap-dev"},
    {"libpcap", "libpcap-dev"},
    {"i2c", "libi2c-dev"},
};

// The characters of a library name as the markers are followed by one; the
// name ends at anything else (a colon, a quote, white space).
bool in_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '+';
}

}  // namespace

std::string missing_library(std::string_view log) {
  std::size_t best = std::string_view::npos;
  std::string name;
  for (std::string_view marker : kMarkers) {
    const std::size_t at = log.rfind(marker);
    if (at == std::string_view::npos) continue;
    if (best != std::string_view::npos && at < best) continue;
    std::size_t end = at + marker.size();
    while (end < log.size() && in_name(log[end])) ++end;
    std::string_view found =
        log.substr(at + marker.size(), end - at - marker.size());
    if (found.empty()) continue;
    best = at;
    name = found;
  }
  return name;
}

std::string_view library_package(std::string_view library) {
  for (const auto& [name, package] : kPackages)
    if (name == library) return package;
  return "";
}

std::string library_hint(std::string_view library, std::string_view target) {
  const CrossTarget* cross = cross_target(target);
  std::string line =
      "[brax_server] hint: the build stopped for the C library " +
      std::string(library) + ", which this server does not have";
  line += target.empty() ? std::string(" for its own platform")
                         : " for " + std::string(target);
  line += "; only the server's operator can add it";
  const std::string_view package = library_package(library);
  if (!package.empty()) {
    line += ": apt-get install " + std::string(package);
    if (cross != nullptr) {
      line += ':';
      line += cross->architecture;
    }
  } else {
    line += " (its -dev package";
    if (cross != nullptr) line += " for " + std::string(cross->architecture);
    line += ")";
  }
  return line + "\n";
}

}  // namespace brax::server

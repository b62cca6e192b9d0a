/*
 * Judges a Host header's value against the names the server goes by. The value is first cut down
 * to its host part; what is left is taken as an address if it parses as one and as a name
 * otherwise, and the two kinds are not matched against each other. Loopback addresses and
 * localhost pass whatever the list holds. No state is kept between calls, and an empty or
 * malformed host is refused.
 */
#include "server/http/host_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace brax::server {
namespace {

// An IPv4 or IPv6 address in its 16-byte IPv6 form (IPv4 mapped).
using Address = std::array<unsigned char, 16>;

std::optional<Address> address_of(const std::string& text) {
  Address address{};
  if (::inet_pton(AF_INET6, text.c_str(), address.data()) == 1) return address;
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) != 1) return std::nullopt;
  address[10] = address[11] = 0xFF;
  std::memcpy(address.data() + 12, v4, sizeof v4);
  return address;
}

bool is_loopback(const Address& address) {
  static constexpr Address kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 1};
  const bool v4_mapped =
      std::all_of(address.begin(), address.begin() + 10,
                  [](unsigned char byte) { return byte == 0; }) &&
      address[10] == 0xFF && address[11] == 0xFF;
  return address == kIpv6Loopback || (v4_mapped && address[12] == 127);
}

std::string lower_without_final_dot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// The host part of a Host value, or nothing when it is malformed.
std::optional<std::string> host_part(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = host.substr(close + 1);
    // all_digits fails on empty text, so a colon needs a port behind it: [::1]:8443 passes, [::1]:
    // and [::1]x do not.
    if (!rest.empty() && !(rest[0] == ':' && all_digits(rest.substr(1))))
      return std::nullopt;
    return std::string(host.substr(1, close - 1));
  }
  const std::size_t colon = host.find(':');
  if (colon == std::string_view::npos) return std::string(host);
  // More than one colon: a bare IPv6 address.
  if (host.find(':', colon + 1) != std::string_view::npos)
    return std::string(host);
  // ":8443" gets through here with an empty host, which names_this_server then refuses.
  if (!all_digits(host.substr(colon + 1))) return std::nullopt;
  return std::string(host.substr(0, colon));
}

bool name_matches(const std::string& host, std::string_view pattern) {
  const std::string wanted = lower_without_final_dot(pattern);
  if (wanted == host) return true;
  // "*.example.org" stands for exactly one label.
  if (!wanted.starts_with("*.")) return false;
  // Compared from the host's first dot: node4.farm.example leaves .farm.example, which fits
  // *.farm.example, while a.b.farm.example leaves .b.farm.example and fails.
  const std::size_t dot = host.find('.');
  return dot != std::string::npos && dot > 0 &&
         host.substr(dot) == wanted.substr(1);
}

}  // namespace

bool names_this_server(std::string_view host,
                       const std::vector<std::string>& names) {
  const std::optional<std::string> part = host_part(host);
  if (!part || part->empty()) return false;
  if (const std::optional<Address> address = address_of(*part)) {
    if (is_loopback(*address)) return true;
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      return address_of(n) == address;
    });
  }
  const std::string name = lower_without_final_dot(*part);
  if (name == "localhost") return true;
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return !address_of(n) && name_matches(name, n);
  });
}

}  // namespace brax::server

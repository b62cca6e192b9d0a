// Which Host header a request may carry. A page on another site that makes
// a browser send a request here, or a name of the attacker's that is made
// to resolve to this server (DNS rebinding), names a host the server does
// not answer to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brax::server {

// True when `host`, a Host header's value, names this server: one of
// `names` (its certificate's names, "*.example.org" matching one label),
// localhost, or a loopback address; with or without ":port". Names compare
// without regard to case or a final dot; addresses by value, IPv6 ones in
// brackets or, as brax_client.exe sends a bare address, without.
bool names_this_server(std::string_view host,
                       const std::vector<std::string>& names);

}  // namespace brax::server

// brax_server verify-provenance FILE [ARTIFACT...] --key PUB: checks a build's
// provenance record offline, with nothing but the server's public key. The
// envelope's signature must verify with PUB, and each ARTIFACT's SHA-256
// must be one of the statement's subjects; the statement's main facts are
// printed. Needs no state directory and no server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brax::server {

inline constexpr std::string_view kVerifyProvenanceCommand =
    "verify-provenance";

// The arguments after the command's name. Exit status 0 when everything
// checks out, 1 when something does not (one line on standard error says
// which: the signature, another key, or an artifact), 2 for a usage error.
int verify_provenance_command(const std::vector<std::string>& arguments);

}  // namespace brax::server

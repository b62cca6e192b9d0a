// The names a server certificate is valid for, so a request can be checked
// against them (http/host_check.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brax::server {

// The DNS names and IP addresses (as text) of the first certificate in
// `certificate` (PEM), and its common name; empty when the file cannot be
// read (the listener has loaded it already, so that does not happen).
std::vector<std::string> certificate_names(
    const std::filesystem::path& certificate);

}  // namespace brax::server

// The operator's commands' side of the control socket: one HTTP request to
// the running server over its Unix socket, where the kernel tells the
// server who is asking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brax::server {

struct ControlReply {
  int status = 0;
  std::string body;
};

// Why a request over the control socket got no reply.
enum class ControlFailure {
  kNotServing,  // no socket there, or nobody answers on it
  kRefused,     // the socket's mode or the server turned this user away
  kBroken,      // the reply was cut off or unreadable
};

// Sends `method` `target` with `body` (JSON, when not empty) to the server
// at `socket` and returns its reply; nothing, with *failure and *error set
// (the reason in words), when none came within 30 s.
std::optional<ControlReply> control_request(const std::filesystem::path& socket,
                                            const std::string& method,
                                            const std::string& target,
                                            const std::string& body,
                                            ControlFailure* failure,
                                            std::string* error);

}  // namespace brax::server

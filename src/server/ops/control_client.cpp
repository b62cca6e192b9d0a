/*
 * Makes one blocking HTTP exchange over a Unix stream socket and sorts failures by how far it got.
 * A failed connect can yield kNotServing, the one failure on which commands.cpp falls back to the
 * job database, so nothing after the connect may report it. Write and read share one error code,
 * examined once after both. A reply of whatever HTTP status is returned as a success, and the
 * caller judges the status.
 */
#include "server/ops/control_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace brax::server {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using local = net::local::stream_protocol;

constexpr int kReplySeconds = 30;
// The largest reply taken: the list of every job the server keeps.
constexpr std::uint64_t kMaxReply = std::uint64_t{64} << 20;

}  // namespace

std::optional<ControlReply> control_request(
    const std::filesystem::path& socket_path, const std::string& method,
    const std::string& target, const std::string& body, ControlFailure* failure,
    std::string* error) {
  net::io_context context;
  local::socket socket(context);
  boost::system::error_code ec;
  socket.connect(local::endpoint(socket_path.string()), ec);
  // A missing socket file and one left behind with no listener both land in kNotServing; only a
  // permission error counts as kRefused.
  if (ec) {
    *failure = ec == net::error::access_denied ? ControlFailure::kRefused
                                               : ControlFailure::kNotServing;
    *error = "cannot connect to " + socket_path.string() + ": " + ec.message();
    return std::nullopt;
  }
  // The blocking reads and writes below give up after this long.
  const timeval limit{kReplySeconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
               sizeof limit);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit,
               sizeof limit);
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  http::request<http::string_body> request(http::string_to_verb(method), target,
                                           11);
  request.set(http::field::host, "localhost");
  request.set(http::field::connection, "close");
  if (!body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
  }
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  request.prepare_payload();
  http::write(socket, request, ec);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Set before the read, which enforces it: a body over 64 << 20 = 67108864 bytes fails the read
  // and is reported as kBroken.
  parser.body_limit(kMaxReply);
  // Skipped after a failed write so that ec keeps the write's error, which the sorting below
  // needs.
  if (!ec) http::read(socket, buffer, parser, ec);
  if (ec) {
    // A server that turns the peer away closes the socket unanswered.
    const bool closed =
        ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::broken_pipe;
    *failure = closed ? ControlFailure::kRefused : ControlFailure::kBroken;
    *error = closed ? "the server at " + socket_path.string() +
                          " closed the connection unanswered: only root, its "
                          "own user and members of its --operator-group may "
                          "use it"
                    : "no whole reply from " + socket_path.string() + ": " +
                          ec.message();
    return std::nullopt;
  }
  return ControlReply{static_cast<int>(parser.get().result_int()),
                      parser.get().body()};
}

}  // namespace brax::server

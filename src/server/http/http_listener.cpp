/*
 * Opens the service's TLS ports, an optional plain monitoring port and an optional Unix control
 * socket, and turns each admitted client into a connection object. The constructor prepares TLS,
 * the served names and the revocation list; bind() then opens the sockets, and serve() starts one
 * accept loop per socket and runs the event loop on the calling thread until stop(). Each loop
 * keeps one accept pending and arms itself again after a refusal or an error, ending only when its
 * accept is aborted. Trouble while starting is a fatal stop; trouble while accepting is logged.
 */
#include "server/http/http_listener.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fatal.h"
#include "server/http/connection.h"
#include "server/http/listener_state.h"
#include "server/tls/certificate_names.h"
#include "server/tls/server_context.h"

namespace brax::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;
using boost::system::error_code;

constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// The credentials the kernel gives for the peer of a Unix socket: its uid
// and pid, and its groups as they were when it connected.
struct PeerCredentials {
  // The id that stands for no user, so credentials left unfilled do not look like root, whose uid
  // is 0.
  uid_t uid = static_cast<uid_t>(-1);
  pid_t pid = 0;
  std::vector<gid_t> groups;
};

std::optional<PeerCredentials> peer_credentials(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return std::nullopt;
  PeerCredentials peer;
  peer.uid = credentials.uid;
  peer.pid = credentials.pid;
  // The primary group comes with SO_PEERCRED, the supplementary ones from the call below; both are
  // kept so that membership of either kind counts in may_operate.
  peer.groups.push_back(credentials.gid);
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(),
                     &bytes) == 0) {
      // The kernel sets bytes to what it wrote, so the unused tail, which would read as group 0,
      // is cut off.
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // Too small a buffer: the kernel says how large one is needed.
    if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size())
      return std::nullopt;
    // With 4-byte ids, a peer in 100 groups is offered 256 bytes at first and the kernel asks for
    // 400; the second pass then fits. The check above lets only a larger size through, so each
    // pass grows the buffer.
    groups.resize(bytes / sizeof(gid_t));
  }
  peer.groups.insert(peer.groups.end(), groups.begin(), groups.end());
  return peer;
}

// Whether the peer may operate this server: root, this process's own user,
// or a member of the operators' group.
bool may_operate(const PeerCredentials& peer,
                 const std::optional<unsigned>& operator_group) {
  // These two pass by uid alone; without an operators' group nobody else does.
  if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
  return operator_group &&
         std::find(peer.groups.begin(), peer.groups.end(),
                   static_cast<gid_t>(*operator_group)) != peer.groups.end();
}

// Makes the control socket at `path`, after removing a socket left there by
// a server that is gone; fatal stop when another one still answers there.
// Returns the socket file's inode.
ino_t bind_control_socket(local::acceptor& acceptor,
                          const std::filesystem::path& path,
                          const std::optional<unsigned>& operator_group) {
  const std::string where = "the control socket " + path.string();
  // One byte is kept for the terminating null: where sun_path has 108 bytes, a path of 107 is
  // accepted and one of 108 is not.
  if (path.string().size() >= sizeof(sockaddr_un{}.sun_path))
    fatal_stop("Failed to make " + where,
               "the path is longer than a Unix socket's " +
                   std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
                   " bytes; give a shorter --control-socket");
  struct stat status {};
  // lstat does not follow a symbolic link, so a link at this path counts as something else and is
  // left in place. When nothing is there, the probe and the removal are skipped.
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode))
      fatal_stop("Failed to make " + where,
                 "something else is there; remove it or give another "
                 "--control-socket");
    local::socket probe(acceptor.get_executor());
    error_code ec;
    // A socket file outlives its server, but a connect succeeds only while somebody listens, which
    // tells a live server from a leftover file.
    probe.connect(local::endpoint(path.string()), ec);
    if (!ec)
      fatal_stop("Failed to make " + where,
                 "another brax_server answers there (one server per state "
                 "directory)");
    ::unlink(path.c_str());
  }
  error_code ec;
  acceptor.open(local(), ec);
  // This creates the file, which is why the leftover had to be removed first: bind fails on a path
  // that exists.
  if (!ec) acceptor.bind(local::endpoint(path.string()), ec);
  if (ec) fatal_stop("Failed to make " + where, ec.message());
  // Only the kernel's word on the peer admits it (see accept_control); the
  // file's mode keeps everyone else from connecting at all.
  const mode_t mode = operator_group ? 0660 : 0600;
  // A uid of -1 leaves the owner as it is; only the group changes.
  if ((operator_group && ::chown(path.c_str(), static_cast<uid_t>(-1),
                                 static_cast<gid_t>(*operator_group)) != 0) ||
      ::chmod(path.c_str(), mode) != 0)
    fatal_stop_errno("Failed to set the owner and mode of " + where, errno);
  // Listening starts after the owner and mode are set, since a connect is refused until then and
  // nobody can slip in under the file's initial mode.
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) fatal_stop("Failed to make " + where, ec.message());
  // The destructor compares this inode with the file's to tell its own socket from a successor's.
  if (::lstat(path.c_str(), &status) != 0)
    fatal_stop_errno("Failed to make " + where, errno);
  return status.st_ino;
}

// Binds `acceptor` to host:port; fatal stop when it cannot.
void bind_tcp(tcp::acceptor& acceptor, net::io_context& events,
              const std::string& host, int port) {
  const std::string where = host + " port " + std::to_string(port);
  error_code ec;
  tcp::resolver resolver(events);
  const auto endpoints = resolver.resolve(
      host, std::to_string(port),
      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty())
    fatal_stop("Failed to listen on " + where,
               ec ? ec.message() : "the host has no address");
  // Only the first address is bound when the host resolves to several.
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server bind the same
  // port and take a share of the clients' requests.
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind while connections of the previous one linger in TIME_WAIT. Each
  // step runs only if the last succeeded, so ec keeps the first failure.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    fatal_stop("Failed to listen on " + where,
               "the address is in use or not available: " + ec.message());
}

}  // namespace

// The count goes up in Connection's constructor and down in its destructor, so one limit covers
// all three kinds of entry. With a limit of 100, the hundredth connection is admitted and the next
// refused; the caller closes it by letting its socket go.
bool ListenerState::room_for_connection(const std::string& peer) {
  if (connections < settings.max_connections) return true;
  count_refusal(0, "connection_limit");
  log("refused " + peer + ": at the limit of " +
      std::to_string(settings.max_connections) + " connections");
  return false;
}

// Out of descriptors or memory: try again shortly instead of spinning.
void ListenerState::retry_accept(const error_code& ec,
                                 std::function<void()> again) {
  log("accept failed: " + ec.message());
  // A timer of its own: every acceptor may be waiting at once.
  auto pause = std::make_shared<net::steady_timer>(events, kAcceptRetry);
  // The handler holds the timer: without that it would be destroyed on return, which cancels the
  // wait, and the acceptor would never resume.
  pause->async_wait([again = std::move(again), pause](error_code wait_error) {
    if (!wait_error) again();
  });
}

void ListenerState::accept(std::size_t port) {
  // The index serves both acceptors and settings.ports, which bind() keeps in the same order.
  acceptors[port].async_accept([this, port](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) return retry_accept(ec, [this, port] { accept(port); });
    // The client may be gone already; with an error argument remote_endpoint returns an empty
    // endpoint instead of throwing out of the event loop.
    error_code ignored;
    if (room_for_connection(
            socket.remote_endpoint(ignored).address().to_string())) {
      // Done before the handshake starts, so that this client is checked against the refreshed
      // list.
      refresh_crl();
      start_connection(*this, std::move(socket), settings.ports[port].target);
    }
    accept(port);
  });
}

void ListenerState::accept_control() {
  control->async_accept([this](error_code ec, local::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) return retry_accept(ec, [this] { accept_control(); });
    const std::optional<PeerCredentials> peer =
        peer_credentials(socket.native_handle());
    const std::string who = peer ? "control socket uid " +
                                       std::to_string(peer->uid) + " pid " +
                                       std::to_string(peer->pid)
                                 : std::string("control socket peer");
    // Connection treats whoever arrives through the control socket as an operator without a
    // further check, so this test has to come before it is started.
    if (!peer || !may_operate(*peer, settings.operator_group)) {
      count_refusal(403, "not_operator");
      log("refused " + who +
          ": not root, the server's user or a member of --operator-group");
    } else if (room_for_connection(who)) {
      start_control_connection(*this, std::move(socket), who);
    }
    accept_control();
  });
}

// No credentials are checked here; Connection confines this entry to the routes marked monitoring.
// It still counts towards the shared connection limit.
void ListenerState::accept_monitoring() {
  monitoring->async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) return retry_accept(ec, [this] { accept_monitoring(); });
    error_code ignored;
    if (room_for_connection(
            socket.remote_endpoint(ignored).address().to_string()))
      start_monitoring_connection(*this, std::move(socket));
    accept_monitoring();
  });
}

struct HttpListener::Impl : ListenerState {
  using ListenerState::ListenerState;
};

HttpListener::HttpListener(ListenerSettings settings,
                           std::map<std::string, Route> routes)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(routes))) {
  // Comes first because the steps below add to this same TLS context.
  configure_server_context(impl_->tls.native_handle(),
                           impl_->settings.certificate, impl_->settings.key,
                           impl_->settings.client_ca);
  // Used twice: for the check of target names below, and by each connection to judge the Host
  // header.
  impl_->host_names = certificate_names(impl_->settings.certificate);
  if (!impl_->settings.target_names.empty()) {
    for (const auto& named : impl_->settings.target_names) {
      const std::string& name = named.first;
      // A name the certificate lacks fails every client's verification.
      const auto same_name = [&name](std::string known) {
        // Only the certificate's name is lowered, so the configured one must be in lower case
        // already.
        std::transform(known.begin(), known.end(), known.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return known == name;
      };
      if (std::none_of(impl_->host_names.begin(), impl_->host_names.end(),
                       same_name))
        fatal_stop("Failed to serve --target-for-name " + name,
                   "the server certificate is not issued for " + name +
                       "; add it with --cert-name or issue one that names "
                       "it");
      // Kept in the order of target_names, because a connection uses the position of the requested
      // name as an index into that list.
      impl_->sni_names.push_back(name);
    }
    note_requested_names(impl_->tls.native_handle(), &impl_->sni_names);
  }
  // Without a CA no client certificate is verified, so there is nothing to revoke; crl_watch then
  // stays empty and connections skip their check.
  if (!impl_->settings.client_ca.empty() &&
      !impl_->settings.client_crl.empty()) {
    impl_->crl_watch.emplace(impl_->settings.client_crl,
                             impl_->settings.client_crl_in_force,
                             impl_->settings.client_ca);
    // At start a CRL that cannot be used stops the server rather than
    // admitting whoever it revoked.
    const std::string refused =
        impl_->crl_watch->start(impl_->tls.native_handle());
    if (!refused.empty()) fatal_stop("Failed to apply the client CRL", refused);
    impl_->refresh_crl();
  }
}

HttpListener::~HttpListener() {
  stop();
  // Answers still running refer to the listener's state, so they must end before impl_ is
  // destroyed.
  impl_->request_threads.join();
  // The socket file goes with the server, unless another took its place.
  struct stat status {};
  const std::filesystem::path& path = impl_->settings.control_socket;
  if (impl_->control && ::lstat(path.c_str(), &status) == 0 &&
      status.st_ino == impl_->control_inode)
    ::unlink(path.c_str());
}

std::vector<int> HttpListener::bind() {
  const ListenerSettings& settings = impl_->settings;
  std::vector<int> ports;
  for (const ListenPort& port : settings.ports) {
    tcp::acceptor& acceptor = impl_->acceptors.emplace_back(impl_->events);
    bind_tcp(acceptor, impl_->events, port.host, port.port);
    // Read back from the socket, so a configured port 0 yields the one the system chose.
    ports.push_back(acceptor.local_endpoint().port());
  }
  if (!settings.monitoring_host.empty()) {
    impl_->monitoring.emplace(impl_->events);
    bind_tcp(*impl_->monitoring, impl_->events, settings.monitoring_host,
             settings.monitoring_port);
  }
  if (!settings.control_socket.empty()) {
    impl_->control.emplace(impl_->events);
    impl_->control_inode = bind_control_socket(
        *impl_->control, settings.control_socket, settings.operator_group);
  }
  return ports;
}

int HttpListener::monitoring_port() const {
  if (!impl_->monitoring) return 0;
  error_code ignored;
  return impl_->monitoring->local_endpoint(ignored).port();
}

void HttpListener::serve() {
  // Posted so that the first accepts are started on the event thread like the later ones. Clients
  // that connect between bind() and serve() wait in the listen queue.
  net::post(impl_->events, [this] {
    for (std::size_t port = 0; port < impl_->acceptors.size(); ++port)
      impl_->accept(port);
    if (impl_->control) impl_->accept_control();
    if (impl_->monitoring) impl_->accept_monitoring();
  });
  impl_->events.run();
}

// Makes serve() return without waiting for open connections; handlers still queued are not run.
void HttpListener::stop() { impl_->events.stop(); }

bool is_loopback_host(const std::string& host) {
  net::io_context context;
  tcp::resolver resolver(context);
  error_code ec;
  const auto endpoints = resolver.resolve(host, "0", ec);
  if (ec || endpoints.empty()) return false;
  return std::all_of(endpoints.begin(), endpoints.end(), [](const auto& entry) {
    return entry.endpoint().address().is_loopback();
  });
}

}  // namespace brax::server

#include "service/ipc/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/config/config.hpp"
#include "service/ipc/auth/authorization.hpp"
#include "service/ipc/auth/peer_identity.hpp"
#include "service/ipc/connection_loop.hpp"
#include "service/ipc/fs/socket_dir.hpp"
#include "velmora/log/log.hpp"

namespace service::ipc {

namespace {

constexpr std::string_view kIpcTarget = "libparlane::ipc";
constexpr std::string_view kFsTarget = "libparlane::ipc::ipc_fs";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The process name of a pid (the kernel's short command name); none when it cannot be read.
std::optional<std::string> process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(in, name)) return std::nullopt;
  return name;
}

// Whether the pid file names a process that runs the same program as this one.
bool pid_file_names_a_sibling(const DirFd& dir, std::string_view pid_name) {
  auto pid = read_pid_file(dir, pid_name);
  if (!pid) return false;
  auto theirs = process_name(*pid);
  auto ours = process_name(::getpid());
  return theirs && ours && *theirs == *ours;
}

IoError errno_error(int code) { return transport::os_error_from_errno(code); }

// A listening unix socket bound to `path` with at most the permission bits `mode` from its creation on.
velmora::Result<int, IoError> bind_listening_socket(const std::string& path, mode_t mode) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return velmora::err(transport::io_error(transport::IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN"));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return velmora::err(errno_error(errno));
  const mode_t previous = ::umask(static_cast<mode_t>(~mode & 0777));
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int code = errno;
  ::umask(previous);
  if (bound != 0 || ::listen(fd, 1024) != 0) {
    const int failure = bound != 0 ? code : errno;
    ::close(fd);
    return velmora::err(errno_error(failure));
  }
  return fd;
}

asio::awaitable<void> serve_connection(IpcConnection connection, std::string postfix, PeerCredentials peer,
                                       RequestDispatcher& dispatcher) {
  co_await ipc_connection_loop(connection, postfix, peer, dispatcher);
}

}  // namespace

asio::awaitable<bool> probe_ipc_endpoint(std::string path, std::string_view postfix, velmora::async::Clock& clock) {
  auto connection = co_await ipc_connect_endpoint_timeout(std::move(path), 1000, clock);
  if (!connection) co_return false;
  // Only a server of this process's own user can be this channel's server. Another user who made the socket's
  // directory before this server took it over may listen there and answer like one: taken for a live server, its
  // socket would stay and every client would speak to it.
  const PeerCredentials server = peer_credentials(connection->socket().native_handle());
  if (server.uid != ::geteuid()) {
    VELMORA_LOG_WARN(kFsTarget, "Ignoring a server of another user on ipc{}: uid={}, expected uid {}", postfix,
                     option_text(server.uid), ::geteuid());
    co_return false;
  }
  if (postfix != "_service") co_return true;
  if (!co_await ipc_connection_send(*connection, Data(data::SyncConfig{}))) co_return false;
  auto answer = co_await ipc_connection_next_timeout(*connection, 1000);
  if (!answer || !answer->has_value()) co_return false;
  // With or without records: a service whose own file could not be read answers without them, and is as alive.
  co_return std::holds_alternative<data::SyncConfig>(**answer);
}

asio::awaitable<velmora::Result<Acceptor, IoError>> create_ipc_listener(std::string postfix,
                                                                       velmora::async::Clock& clock) {
  const bool protected_postfix = is_protected_postfix(postfix);
  const std::filesystem::path socket_path = config::Config::ipc_path(postfix);
  const std::string path = socket_path.string();
  if (!socket_path.has_parent_path() || !socket_path.has_filename()) {
    co_return velmora::err(transport::io_error(transport::IoErrorKind::InvalidInput, "invalid ipc path: " + path));
  }
  const std::string parent = socket_path.parent_path().string();
  const std::string name = socket_path.filename().string();
  const std::string pid_name = name + ".pid";
  const mode_t dir_mode = protected_postfix ? 0711 : 0700;

  VELMORA_CO_TRY(DirFd dir, open_socket_dir(postfix, parent, dir_mode));
  VELMORA_CO_TRY(bool changed, secure_socket_dir(dir, postfix, parent, dir_mode, protected_postfix));

  // The socket as this process reaches it through the directory it checked, whatever its path names by now.
  const std::string reached = dir.proc_path() + "/" + name;
  bool live = false;
  if (pid_file_names_a_sibling(dir, pid_name)) live = co_await probe_ipc_endpoint(reached, postfix, clock);
  if (!live) live = co_await probe_ipc_endpoint(reached, postfix, clock);

  if (!live) {
    if (auto removed = clear_ipc_parent_entry(dir, parent, name); !removed) {
      VELMORA_LOG_DEBUG(kFsTarget, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}",
                        postfix, removed.error().message);
    }
    if (changed) {
      // A directory that had to be repaired may hold anything that was put there before: both entries go.
      VELMORA_CO_TRY_VOID(clear_ipc_parent_entry(dir, parent, name));
      VELMORA_CO_TRY_VOID(clear_ipc_parent_entry(dir, parent, pid_name));
    }
  }

  const mode_t socket_mode = protected_postfix ? 0666 : 0600;
  auto bound = bind_listening_socket(reached, socket_mode);
  if (!bound) {
    VELMORA_LOG_ERROR(kIpcTarget, "Failed to start ipc{} server at path {}: {}", postfix, path, bound.error().message);
    co_return velmora::err(std::move(bound).error());
  }
  Acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), *bound, ec);
  if (ec) {
    ::close(*bound);
    VELMORA_LOG_ERROR(kIpcTarget, "Failed to start ipc{} server at path {}: {}", postfix, path, ec.message());
    co_return velmora::err(transport::os_error(ec));
  }
  if (postfix == "_service") {
    VELMORA_LOG_INFO(kIpcTarget, "Started protected ipc service server: postfix={}", postfix);
  } else {
    VELMORA_LOG_INFO(kIpcTarget, "Started ipc{} server at path: {}", postfix, path);
  }
  if (auto moded = set_socket_mode(dir, name, socket_mode); !moded) {
    VELMORA_LOG_ERROR(kIpcTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, path,
                      moded.error().message);
    ::unlinkat(dir.get(), name.c_str(), 0);
    co_return velmora::err(std::move(moded).error());
  }
  if (auto written = write_pid_file(dir, path + ".pid", pid_name, ::getpid()); !written) {
    VELMORA_LOG_WARN(kFsTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix,
                     path + ".pid", written.error().message);
  }
  co_return std::move(acceptor);
}

asio::awaitable<velmora::Result<void, IoError>> ipc_server_run(std::string postfix, RequestDispatcher& dispatcher) {
  velmora::async::Clock& clock = dispatcher.clock();
  VELMORA_CO_TRY(Acceptor acceptor, co_await create_ipc_listener(postfix, clock));
  const bool protected_postfix = is_protected_postfix(postfix);
  // The main channel's server runs the platform layer's work beside it (the virtual-display keeper).
  if (postfix.empty() && dispatcher.platform() != nullptr) dispatcher.platform()->start(clock);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) {
      // The accept was cancelled or the acceptor closed: the server is being stopped, which is no client's fault.
      VELMORA_LOG_DEBUG(kIpcTarget, "ipc{} server stopped", postfix);
      co_return velmora::Result<void, IoError>{};
    }
    if (ec) {
      VELMORA_LOG_ERROR(kIpcTarget, "Couldn't get client: {}", transport::os_error(ec).message);
      // Out of descriptors or memory: give the running connections a moment to release some.
      co_await clock.sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The credentials the kernel recorded when the peer connected.
    const PeerCredentials peer = peer_credentials(socket.native_handle());
    IpcConnection connection(std::move(socket), clock);
    if (protected_postfix) {
      if (!authorize_connection(peer, postfix, rejection_throttle(), clock.now())) continue;
      connection.set_max_frame_length(kProtectedFrameLimit);
    }
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(connection), postfix, peer, dispatcher),
                   asio::detached);
  }
}

velmora::Result<void, IoError> start_ipc_server(std::string_view postfix, RequestDispatcher& dispatcher,
                                                std::initializer_list<int> stop_signals) {
  std::optional<velmora::Result<void, IoError>> result;
  std::optional<int> stopped_by;
  {
    asio::io_context io(1);
    asio::signal_set signals(io);
    for (const int number : stop_signals) signals.add(number);
    if (stop_signals.size() != 0) {
      signals.async_wait([&](const boost::system::error_code& ec, int number) {
        if (ec) return;
        stopped_by = number;
        io.stop();
      });
    }
    asio::co_spawn(io, ipc_server_run(std::string(postfix), dispatcher),
                   [&](std::exception_ptr failure, velmora::Result<void, IoError> value) {
                     if (failure) std::rethrow_exception(failure);
                     result.emplace(std::move(value));
                     signals.cancel();
                   });
    io.run();
  }  // the listener and every connection close with their io_context, before their files go
  if (stopped_by) {
    const bool removed = remove_own_ipc_endpoint(postfix);
    VELMORA_LOG_INFO(kIpcTarget, "Stopped ipc{} server on signal {}{}", postfix, *stopped_by,
                     removed ? ": socket and pid file removed" : "");
    return {};
  }
  return result ? std::move(*result) : velmora::err(transport::io_error(transport::IoErrorKind::Other, "ipc server stopped"));
}

bool remove_own_ipc_endpoint(std::string_view postfix) {
  const std::filesystem::path socket_path = config::Config::ipc_path(postfix);
  if (!socket_path.has_parent_path() || !socket_path.has_filename()) return false;
  const std::string name = socket_path.filename().string();
  const std::string pid_name = name + ".pid";
  DirFd dir(::open(socket_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return false;
  if (read_pid_file(dir, pid_name) != ::getpid()) {
    VELMORA_LOG_DEBUG(kFsTarget, "Leaving ipc{} socket in place: its pid file names another process", postfix);
    return false;
  }
  struct stat info {};
  if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode)) {
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
  ::unlinkat(dir.get(), pid_name.c_str(), 0);
  return ::faccessat(dir.get(), name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
         ::faccessat(dir.get(), pid_name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0;
}

}  // namespace service::ipc

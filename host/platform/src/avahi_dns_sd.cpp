/*
 * Advertises a listening TCP socket as a DNS-SD service and collects the services of one type,
 * with Avahi's callbacks feeding the caller's queue. A start opens a session, whose client
 * callback creates the entry group or the service browser once the daemon is running; later
 * callbacks turn Avahi's events into states and result lists. Those callbacks run on the session's
 * event thread, so results cross to the caller as posted tasks that carry copies. A flag shared
 * with the posted tasks ends delivery: cancelling clears it, then stops the event thread, and
 * after that the listener closes its socket. Of the states, kWaiting and kCancelled are not
 * reported here.
 */
#include "velmora/host/platform/avahi_dns_sd.hpp"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

namespace velmora::host {
namespace {

// Hands states to the queue for as long as the owner has not been cancelled.
struct Reporter {
  // Held by reference, so the queue must outlive the listener or browser that reports through it.
  ui::runtime::Scheduler& queue;
  std::function<void(DnsSdState)> on_state;
  // Shared with every posted task and with copies of the reporter, so the flag can still be read
  // after the owner is gone.
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);

  // Callable from the event thread as well as from the caller's. The flag is tested when the task
  // runs, not when it is posted: a state posted just before a cancel is dropped if the cancel
  // comes first.
  void state(DnsSdState value) {
    // A local copy lets the task capture the handler itself instead of this reporter, which may be
    // destroyed before the queue gets to the task.
    auto handler = on_state;
    queue.post([live = live, handler, value] {
      if (*live) handler(value);
    });
  }
};

// The Avahi event thread and its client, torn down in the right order.
class AvahiSession {
 public:
  ~AvahiSession() { stop(); }

  // A socket whose readiness the event thread reports.
  struct SocketWatch {
    int fd = -1;
    AvahiWatchCallback callback = nullptr;
    void* user = nullptr;
  };

  // Starts the client; `on_client` runs on the event thread (and once during this call) for each client state.
  // `socket` is watched from the start. It is added before the event thread runs: Avahi's poll loop cannot take a
  // watch added while its thread waits in poll() (the dispatch that follows meets a watch it has not set up and
  // aborts the process), even under the poll's lock.
  bool start(AvahiClientCallback on_client, void* user, std::optional<SocketWatch> socket = std::nullopt) {
    // After a failure below, what was created so far stays in the members; stop() releases it.
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) return false;
    int error = 0;
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    avahi_threaded_poll_lock(poll_);
    // Without flags the call fails when no daemon is running, which the owners report as kFailed.
    // The state callback can run before this call returns, when client_ is still null, so
    // callbacks must use the client they are passed.
    client_ = avahi_client_new(api, static_cast<AvahiClientFlags>(0), on_client, user, &error);
    if (client_ != nullptr && socket) {
      watch_ = api->watch_new(api, socket->fd, AVAHI_WATCH_IN, socket->callback, socket->user);
    }
    avahi_threaded_poll_unlock(poll_);
    if (client_ == nullptr || (socket && watch_ == nullptr)) return false;
    return avahi_threaded_poll_start(poll_) == 0;
  }

  // Must not be called from the event thread, since it waits for that thread to end. Repeated
  // calls are harmless: an explicit cancel, the owner's destructor and this class's destructor may
  // each come here, and all but the first find no poll.
  void stop() {
    if (poll_ == nullptr) return;
    // Once the thread has ended no callback can run, so the rest is freed without taking the
    // poll's lock.
    avahi_threaded_poll_stop(poll_);
    if (client_ != nullptr) avahi_client_free(client_);  // frees its groups and browsers
    client_ = nullptr;
    // The watch belongs to the poll's own interface, so it has to go before the poll is freed.
    if (watch_ != nullptr) avahi_threaded_poll_get(poll_)->watch_free(watch_);
    watch_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

  AvahiClient* client() const { return client_; }

 private:
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiWatch* watch_ = nullptr;
};

// Owns the listening socket from construction on. The socket already listens before start(), so
// early connections wait in its backlog until the event thread accepts and closes them.
class AvahiListener final : public DnsSdListener {
 public:
  AvahiListener(int socket_fd, std::uint16_t port, DnsSdService service, Reporter reporter)
      : socket_fd_(socket_fd), port_(port), service_(std::move(service)), reporter_(std::move(reporter)) {}

  ~AvahiListener() override { cancel(); }

  void start() override {
    if (started_) return;
    // Not reset by cancel(), so one object opens at most one session.
    started_ = true;
    // Posted before the session starts, because the client callback may post its own state during
    // that call.
    reporter_.state(DnsSdState::kSetup);
    if (!session_.start(&AvahiListener::on_client, this,
                        AvahiSession::SocketWatch{socket_fd_, &AvahiListener::on_connection, this})) {
      reporter_.state(DnsSdState::kFailed);
    }
  }

  void cancel() override {
    *reporter_.live = false;
    // The event thread polls the socket, so it has to end before the descriptor is closed;
    // otherwise it could watch a number the system has already given to another file.
    session_.stop();
    if (socket_fd_ >= 0) ::close(socket_fd_);
    socket_fd_ = -1;
  }

 private:
  static void on_client(AvahiClient* client, AvahiClientState state, void* user) {
    auto* self = static_cast<AvahiListener*>(user);
    // The running state can come again, for instance after the daemon settles a host name
    // conflict; the null check keeps the service from being added twice.
    if (state == AVAHI_CLIENT_S_RUNNING && self->group_ == nullptr) {
      // The null domain and host stand for the defaults, so the service's domain field is not used
      // here. The port is in host byte order, and the last null ends the empty list of TXT
      // strings. Nothing is announced until the commit.
      self->group_ = avahi_entry_group_new(client, &AvahiListener::on_group, self);
      if (self->group_ == nullptr ||
          avahi_entry_group_add_service(self->group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                        static_cast<AvahiPublishFlags>(0), self->service_.name.c_str(),
                                        self->service_.type.c_str(), nullptr, nullptr, self->port_,
                                        nullptr) < 0 ||
          avahi_entry_group_commit(self->group_) < 0) {
        self->reporter_.state(DnsSdState::kFailed);
      }
    } else if (state == AVAHI_CLIENT_FAILURE) {
      self->reporter_.state(DnsSdState::kFailed);
    }
  }

  static void on_group(AvahiEntryGroup*, AvahiEntryGroupState state, void* user) {
    auto* self = static_cast<AvahiListener*>(user);
    // Established means the name was probed and announced. A collision counts as failure, as no
    // other name is tried.
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      self->reporter_.state(DnsSdState::kReady);
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) {
      self->reporter_.state(DnsSdState::kFailed);
    }
  }

  // Nothing is served here: every connection is closed at once.
  static void on_connection(AvahiWatch*, int fd, AvahiWatchEvent, void*) {
    for (;;) {
      // The listening socket is non-blocking, so once the backlog is empty this returns -1 and the
      // loop ends. A blocking socket would hold the event thread here, and with it stop().
      const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) break;
      ::close(connection);
    }
  }

  int socket_fd_;
  std::uint16_t port_;
  DnsSdService service_;
  Reporter reporter_;
  AvahiSession session_;
  AvahiEntryGroup* group_ = nullptr;
  bool started_ = false;
};

// Keeps the table of services seen so far and posts the whole list after each addition or removal.
// The table is touched only from Avahi's callbacks, so it needs no lock.
class AvahiBrowser final : public DnsSdBrowser {
 public:
  AvahiBrowser(std::string type, Reporter reporter,
               std::function<void(const std::vector<DnsSdService>&)> on_results)
      : type_(std::move(type)), reporter_(std::move(reporter)), on_results_(std::move(on_results)) {}

  ~AvahiBrowser() override { cancel(); }

  void start() override {
    if (started_) return;
    started_ = true;
    reporter_.state(DnsSdState::kSetup);
    if (!session_.start(&AvahiBrowser::on_client, this)) reporter_.state(DnsSdState::kFailed);
  }

  void cancel() override {
    *reporter_.live = false;
    session_.stop();
  }

 private:
  static void on_client(AvahiClient* client, AvahiClientState state, void* user) {
    auto* self = static_cast<AvahiBrowser*>(user);
    if (state == AVAHI_CLIENT_S_RUNNING && self->browser_ == nullptr) {
      self->browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, self->type_.c_str(),
                                                 nullptr, static_cast<AvahiLookupFlags>(0),
                                                 &AvahiBrowser::on_browse, self);
      if (self->browser_ == nullptr) {
        self->reporter_.state(DnsSdState::kFailed);
      } else {
        // Ready means that browsing has begun; services may not have been found yet.
        self->reporter_.state(DnsSdState::kReady);
      }
    } else if (state == AVAHI_CLIENT_FAILURE) {
      self->reporter_.state(DnsSdState::kFailed);
    }
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* user) {
    auto* self = static_cast<AvahiBrowser*>(user);
    if (event == AVAHI_BROWSER_FAILURE) {
      self->reporter_.state(DnsSdState::kFailed);
      return;
    }
    // The remaining events mark progress and carry no service; their name is null, from which no
    // std::string may be built.
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    // Avahi reports a service once per interface and protocol. One seen over both IPv4 and IPv6 on
    // a single interface takes two entries, and the list then holds two equal values; when the
    // IPv4 one is removed, the other keeps the service listed.
    const auto key = std::make_tuple(static_cast<int>(interface), static_cast<int>(protocol), std::string(name),
                                     std::string(type), std::string(domain));
    if (event == AVAHI_BROWSER_NEW) {
      self->results_[key] = DnsSdService{name, type, domain};
    } else {
      self->results_.erase(key);
    }
    std::vector<DnsSdService> current;
    for (const auto& [k, service] : self->results_) current.push_back(service);
    auto handler = self->on_results_;
    // The list is moved into the task as a snapshot, so the event thread can go on changing the
    // table while the queue reads it.
    self->reporter_.queue.post([live = self->reporter_.live, handler, current = std::move(current)] {
      if (*live) handler(current);
    });
  }

  std::string type_;
  Reporter reporter_;
  std::function<void(const std::vector<DnsSdService>&)> on_results_;
  AvahiSession session_;
  AvahiServiceBrowser* browser_ = nullptr;
  std::map<std::tuple<int, int, std::string, std::string, std::string>, DnsSdService> results_;
  bool started_ = false;
};

// A TCP socket listening on a port the system picks, on every address (IPv6 and IPv4 where possible).
int listening_socket(std::uint16_t& port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    // Turning "IPv6 only" off lets the one socket take IPv4 connections too.
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // The zeroed address leaves the port at 0, which asks the system to pick one. getsockname then
    // reads the choice back: if the system picks 40001, `port` becomes 40001.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0) {
      socklen_t length = sizeof address;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      port = ntohs(address.sin6_port);
      return fd;
    }
    ::close(fd);
  }
  // Reached when an IPv6 socket cannot be created, bound or listened on, as on a system with IPv6
  // disabled.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

std::unique_ptr<DnsSdListener> AvahiDnsSd::create_listener(const DnsSdService& service,
                                                           ui::runtime::Scheduler& queue,
                                                           std::function<void(DnsSdState)> on_state) {
  std::uint16_t port = 0;
  const int fd = listening_socket(port);
  if (fd < 0) return nullptr;
  // The descriptor passes to the listener, which closes it in cancel() even if it was never
  // started.
  return std::make_unique<AvahiListener>(fd, port, service, Reporter{queue, std::move(on_state)});
}

std::unique_ptr<DnsSdBrowser> AvahiDnsSd::create_browser(
    const std::string& type, ui::runtime::Scheduler& queue, std::function<void(DnsSdState)> on_state,
    std::function<void(const std::vector<DnsSdService>& results)> on_results) {
  return std::make_unique<AvahiBrowser>(type, Reporter{queue, std::move(on_state)}, std::move(on_results));
}

}  // namespace velmora::host

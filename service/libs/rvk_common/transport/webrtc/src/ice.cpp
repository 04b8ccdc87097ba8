#include "service/webrtc/ice.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <agent.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>

#include "service/webrtc/answer_wait.hpp"
#include "service/webrtc/ice_server_addresses.hpp"
#include "velmora/log/log.hpp"
#include "velmora/net/url.hpp"

namespace service::webrtc {

using transport::IoError;
using transport::IoErrorKind;
using transport::io_error;
using velmora::Result;

namespace {

constexpr std::string_view kLogTarget = "rvk_common::webrtc";
constexpr guint kComponent = 1;
// Socket buffers of the selected pair's socket, as large as the SCTP association's own (the kernel caps them at
// its maximum): at the default a bulk transfer overran the receiving socket whenever its thread fell behind, and
// each lost packet cost the sender a retransmission.
constexpr int kSelectedSocketBuffer = 4 * 1024 * 1024;

// Work the ICE thread does once it is through with what woke it, just before it waits again (see
// run_when_ice_thread_waits). Only that thread touches it.
thread_local std::vector<std::function<void()>> before_waiting;

// A source that is never ready: its prepare step, which GLib runs at the start of every loop iteration, before the
// other sources are asked and before the poll, does the work left for then. Highest priority, so it is asked first.
GSource* before_waiting_source() {
  static GSourceFuncs funcs = {
      .prepare = [](GSource*, gint* timeout) -> gboolean {
        *timeout = -1;
        while (!before_waiting.empty()) {
          auto work = std::exchange(before_waiting, {});
          for (auto& step : work) step();
        }
        return FALSE;
      },
      .check = [](GSource*) -> gboolean { return FALSE; },
      .dispatch = [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
      .finalize = nullptr,
      .closure_callback = nullptr,
      .closure_marshal = nullptr,
  };
  GSource* source = g_source_new(&funcs, sizeof(GSource));
  g_source_set_priority(source, G_PRIORITY_HIGH);
  return source;
}

// The last datagram any agent sent, by whichever thread sent it.
SendClock& datagrams_sent() {
  static SendClock clock;
  return clock;
}

// GLib's poll for the ICE context. While the answer to a datagram sent shortly before is due, this thread looks for
// it before it sleeps (see answer_wait.hpp): the peer's answer then finds it awake, not on an idle processor. The
// look stays within GLib's own timeout, so libnice's timers keep their time.
gint poll_looking_for_answers(GPollFD* fds, guint count, gint timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout != 0 && now < datagrams_sent().answer_due_until()) {
    const auto limit = timeout < 0 ? std::chrono::steady_clock::time_point::max()
                                   : now + std::chrono::milliseconds(timeout);
    gint ready = 0;
    const bool over = look_for_answer(datagrams_sent(), [&] {
      ready = g_poll(fds, count, 0);
      return ready != 0 || std::chrono::steady_clock::now() >= limit;
    });
    if (over) return ready;
  }
  const gint ready = g_poll(fds, count, timeout);
  if (ready > 0) datagrams_sent().answer_seen();
  return ready;
}

// The GLib main context of every agent, run by the one "webrtc-ice" thread for the life of the process.
GMainContext* ice_context() {
  static GMainContext* context = [] {
    GMainContext* made = g_main_context_new();
    std::latch running(1);
    std::thread thread([made, &running] {
      ::pthread_setname_np(::pthread_self(), kIceThreadName);
      g_main_context_push_thread_default(made);
      GSource* source = before_waiting_source();
      g_source_attach(source, made);
      g_source_unref(source);
      g_main_context_set_poll_func(made, poll_looking_for_answers);
      GMainLoop* loop = g_main_loop_new(made, FALSE);
      running.count_down();
      g_main_loop_run(loop);
    });
    thread.detach();
    running.wait();
    return made;
  }();
  return context;
}

// Runs `work` on the ICE thread and waits for it (never call from that thread).
void run_on_ice_thread(const std::function<void()>& work) {
  struct Call {
    const std::function<void()>* work;
    std::latch done{1};
    // GLib's queue of the context hands the call over under its own lock, which orders everything written before
    // the hand-off; that lock is taken inside GLib, out of a race detector's sight. This flag states the same
    // order in the open: written after the call was made, read before it is used.
    std::atomic<bool> handed_over{false};
  } call{&work};
  call.handed_over.store(true, std::memory_order_release);
  g_main_context_invoke(
      ice_context(),
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (void)c->handed_over.load(std::memory_order_acquire);  // true: GLib ran the hand-off first
        (*c->work)();
        c->done.count_down();
        return G_SOURCE_REMOVE;
      },
      &call);
  call.done.wait();
}

constexpr std::array<std::string_view, 6> kStateNames = {"disconnected", "gathering", "connecting",
                                                         "connected",    "ready",     "failed"};

std::string_view candidate_type_name(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "unknown";
}

}  // namespace

std::string_view ice_state_name(IceState state) { return kStateNames[static_cast<std::size_t>(state)]; }

bool run_when_ice_thread_waits(std::function<void()> work) {
  if (!g_main_context_is_owner(ice_context())) return false;
  before_waiting.push_back(std::move(work));
  return true;
}

bool is_ipv6_link_local(std::string_view address) {
  in6_addr parsed{};
  const std::string text(address.substr(0, address.find('%')));
  if (::inet_pton(AF_INET6, text.c_str(), &parsed) != 1) return false;
  return parsed.s6_addr[0] == 0xFE && (parsed.s6_addr[1] & 0xC0) == 0x80;
}

std::vector<std::string> default_local_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (is_ipv6_link_local(text)) continue;
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

struct IceAgent::Native {
  NiceAgent* agent = nullptr;
  guint stream = 0;
  IceCallbacks callbacks;
  std::vector<gulong> handlers;
  // The selected pair when it is a plain UDP one (no relay): our own copy of its socket and the peer's address.
  // Datagrams for the peer go out on it straight away; through nice_agent_send each one took the agent's lock,
  // which libnice's thread holds while it reads, and GSocket's send path around the same syscall.
  struct Direct {
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t peer_size = 0;
  };
  std::mutex direct_mutex;
  Direct direct;  // guarded by direct_mutex
  // The ICE thread's reader of the same pair (see attach_direct_reader); only that thread touches it.
  GSource* direct_reader = nullptr;
  // On the ICE thread.
  void set_direct(Direct next);
};

namespace {

// RFC 7983's demultiplexing by the first byte: 20 to 63 is a DTLS record (STUN starts with 0 to 3).
bool starts_dtls_record(std::uint8_t first) { return first >= 20 && first <= 63; }

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// How long the direct reader may keep the context's other sources (libnice's timers and its own reading) waiting
// while the peer's records keep coming: then it lets one loop iteration pass to them.
constexpr gint64 kDirectReaderTurnUs = 10'000;
constexpr std::size_t kDatagramBuffer = 65'536;

// The selected plain UDP pair's DTLS records, read by a source of our own on the ICE thread ahead of libnice's
// reading of the same socket. libnice's socket source cost two signals of the context's wake-up descriptor per
// datagram (GLib takes a dispatched source's descriptors out of the poll set and puts them back, signalling each
// change), one more loop iteration to clear them, and libnice's agent lock. This source never recurses, so GLib
// leaves its descriptor in place. What is not a record from the peer (STUN, another address) stays in the socket:
// the check then reports nothing ready and libnice's source, polling the same socket, reads it in that iteration.
// A wake-up that finds several datagrams waiting (a bulk transfer) is left to libnice as well: to leave what is not
// ours in place, this reader looks at each datagram before it takes it, two system calls where libnice needs one,
// and libnice's two signals per wake-up are spread over the whole run it reads.
struct DirectReader {
  GSource source;
  GPollFD poll;
  int fd;  // our own duplicate, closed with the source
  sockaddr_storage peer;
  IceAgent::Native* native;
  gint64 busy_since;  // 0 while the last iteration found nothing for us
  bool backlog;       // the last dispatch left more datagrams behind it
};

bool next_is_peer_record(const DirectReader& reader) {
  std::uint8_t first = 0;
  sockaddr_storage from{};
  socklen_t from_size = sizeof from;
  const ssize_t got = ::recvfrom(reader.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &from_size);
  return got == 1 && starts_dtls_record(first) && same_address(from, reader.peer);
}

GSourceFuncs direct_reader_funcs = {
    .prepare = [](GSource*, gint* timeout) -> gboolean {
      *timeout = -1;
      return FALSE;
    },
    .check = [](GSource* source) -> gboolean {
      auto* reader = reinterpret_cast<DirectReader*>(source);
      if ((reader->poll.revents & G_IO_IN) == 0 || std::exchange(reader->backlog, false) ||
          !next_is_peer_record(*reader)) {
        reader->busy_since = 0;
        return FALSE;
      }
      const gint64 now = g_source_get_time(source);
      if (reader->busy_since == 0) {
        reader->busy_since = now;
      } else if (now - reader->busy_since >= kDirectReaderTurnUs) {
        reader->busy_since = 0;
        return FALSE;
      }
      return TRUE;
    },
    .dispatch = [](GSource* source, GSourceFunc, gpointer) -> gboolean {
      auto* reader = reinterpret_cast<DirectReader*>(source);
      thread_local std::vector<std::uint8_t> buffer(kDatagramBuffer);
      // Only this thread reads the socket, so the record the check saw is still the next datagram.
      const ssize_t got = ::recv(reader->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got <= 0) return G_SOURCE_CONTINUE;
      std::uint8_t next = 0;
      reader->backlog = ::recv(reader->fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
      const auto& on_datagram = reader->native->callbacks.on_datagram;
      if (on_datagram) on_datagram(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
      return G_SOURCE_CONTINUE;
    },
    .finalize = [](GSource* source) { ::close(reinterpret_cast<DirectReader*>(source)->fd); },
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

// On the ICE thread. Null when the socket cannot be duplicated (libnice's own reading then carries everything).
GSource* attach_direct_reader(IceAgent::Native* native, const IceAgent::Native::Direct& direct) {
  const int fd = ::fcntl(direct.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  GSource* source = g_source_new(&direct_reader_funcs, sizeof(DirectReader));
  auto* reader = reinterpret_cast<DirectReader*>(source);
  reader->fd = fd;
  reader->poll = GPollFD{fd, G_IO_IN, 0};
  reader->peer = direct.peer;
  reader->native = native;
  reader->busy_since = 0;
  reader->backlog = false;
  g_source_add_poll(source, &reader->poll);
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_can_recurse(source, TRUE);
  g_source_attach(source, ice_context());
  return source;
}

}  // namespace

void IceAgent::Native::set_direct(Direct next) {
  Direct old;
  {
    std::lock_guard lock(direct_mutex);
    old = std::exchange(direct, next);
  }
  if (old.fd >= 0) ::close(old.fd);
  if (direct_reader != nullptr) {
    g_source_destroy(direct_reader);
    g_source_unref(direct_reader);
    direct_reader = nullptr;
  }
  if (next.fd >= 0) direct_reader = attach_direct_reader(this, next);
}

namespace {

void on_new_candidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
  auto* native = static_cast<IceAgent::Native*>(data);
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
  if (sdp == nullptr) return;
  std::string_view text(sdp);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  if (native->callbacks.on_local_candidate) native->callbacks.on_local_candidate(std::string(text));
  g_free(sdp);
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  auto* native = static_cast<IceAgent::Native*>(data);
  if (native->callbacks.on_gathering_done) native->callbacks.on_gathering_done();
}

void on_state_changed(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* native = static_cast<IceAgent::Native*>(data);
  if (state >= kStateNames.size()) return;
  if (native->callbacks.on_state) native->callbacks.on_state(static_cast<IceState>(state));
}

// The peer's address on the selected pair, when that pair is plain UDP from a socket of ours.
std::optional<IceAgent::Native::Direct> direct_path(NiceAgent* agent, guint stream, guint component, int fd) {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent, stream, component, &local, &remote)) return std::nullopt;
  if (local->type == NICE_CANDIDATE_TYPE_RELAYED || remote->type == NICE_CANDIDATE_TYPE_RELAYED ||
      local->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
    return std::nullopt;
  }
  IceAgent::Native::Direct direct;
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&direct.peer));
  direct.peer_size = direct.peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (direct.peer.ss_family != AF_INET && direct.peer.ss_family != AF_INET6) return std::nullopt;
  direct.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (direct.fd < 0) return std::nullopt;
  return direct;
}

void on_new_selected_pair(NiceAgent* agent, guint stream, guint component, gchar*, gchar*, gpointer data) {
  auto* native = static_cast<IceAgent::Native*>(data);
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, component);
  if (socket == nullptr) {
    // A relayed pair: its socket is the relay's, kept as libnice made it, and every datagram goes through libnice.
    native->set_direct({});
    return;
  }
  const int fd = g_socket_get_fd(socket);
  const int size = kSelectedSocketBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    VELMORA_LOG_DEBUG(kLogTarget, "ICE socket buffers left as they were: {}", std::strerror(errno));
  }
  native->set_direct(direct_path(agent, stream, component, fd).value_or(IceAgent::Native::Direct{}));
  g_object_unref(socket);
}

void on_receive(NiceAgent*, guint, guint, guint length, gchar* buffer, gpointer data) {
  auto* native = static_cast<IceAgent::Native*>(data);
  if (native->callbacks.on_datagram) {
    native->callbacks.on_datagram(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer), length));
  }
}

}  // namespace

Result<std::unique_ptr<IceAgent>, IoError> IceAgent::create(IceSettings settings, IceCallbacks callbacks) {
  std::unique_ptr<IceAgent> agent(new IceAgent());
  agent->native_ = std::make_unique<Native>();
  Native& native = *agent->native_;
  native.callbacks = std::move(callbacks);
  std::optional<IoError> failure;
  const auto addresses = settings.local_addresses.empty() ? default_local_addresses() : settings.local_addresses;

  // TURN and STUN servers are resolved before the agent exists: libnice takes addresses only.
  std::optional<std::pair<std::string, std::uint16_t>> stun;
  struct Relay {
    std::string address;
    std::uint16_t port;
    std::string username, credential;
    NiceRelayType type;
  };
  std::vector<Relay> relays;
  for (const auto& server : settings.servers) {
    for (const auto& url : server.urls) {
      auto parts = split_ice_server_url(url);
      if (!parts) continue;
      const bool is_stun = parts->scheme == "stun" || parts->scheme == "stuns";
      if (is_stun && stun) {
        VELMORA_LOG_DEBUG(kLogTarget, "ICE uses one STUN server; {} left unused", url);
        continue;
      }
      // Names are resolved before the agent is made (resolve_ice_server_hosts): no lookup blocks this thread.
      auto address = numeric_host(parts->host);
      if (!address) {
        VELMORA_LOG_DEBUG(kLogTarget, "ICE server {} is no address", url);
        continue;
      }
      if (is_stun) {
        stun.emplace(*address, parts->port);
      } else {
        relays.push_back(Relay{*address, parts->port, server.username, server.credential,
                               parts->scheme == "turns" ? NICE_RELAY_TYPE_TURN_TLS : NICE_RELAY_TYPE_TURN_UDP});
      }
    }
  }

  run_on_ice_thread([&] {
    native.agent = nice_agent_new_full(ice_context(), NICE_COMPATIBILITY_RFC5245,
                                       static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                                                    NICE_AGENT_OPTION_REGULAR_NOMINATION));
    if (native.agent == nullptr) {
      failure = io_error(IoErrorKind::Other, "ICE agent could not be made");
      return;
    }
    g_object_set(native.agent, "controlling-mode", settings.controlling ? TRUE : FALSE, "ice-tcp", FALSE,
                 "force-relay", settings.relay_only ? TRUE : FALSE, nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(native.agent), "upnp") != nullptr) {
      g_object_set(native.agent, "upnp", FALSE, nullptr);
    }
    if (stun) {
      g_object_set(native.agent, "stun-server", stun->first.c_str(), "stun-server-port", static_cast<guint>(stun->second),
                   nullptr);
    }
    for (const auto& text : addresses) {
      NiceAddress address;
      nice_address_init(&address);
      if (nice_address_set_from_string(&address, text.c_str())) nice_agent_add_local_address(native.agent, &address);
    }
    native.stream = nice_agent_add_stream(native.agent, 1);
    if (native.stream == 0) {
      failure = io_error(IoErrorKind::Other, "ICE stream could not be added");
      return;
    }
    for (const auto& relay : relays) {
      nice_agent_set_relay_info(native.agent, native.stream, kComponent, relay.address.c_str(), relay.port,
                                relay.username.c_str(), relay.credential.c_str(), relay.type);
    }
    native.handlers.push_back(g_signal_connect(native.agent, "new-candidate-full", G_CALLBACK(on_new_candidate), &native));
    native.handlers.push_back(
        g_signal_connect(native.agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), &native));
    native.handlers.push_back(
        g_signal_connect(native.agent, "component-state-changed", G_CALLBACK(on_state_changed), &native));
    native.handlers.push_back(
        g_signal_connect(native.agent, "new-selected-pair", G_CALLBACK(on_new_selected_pair), &native));
    nice_agent_attach_recv(native.agent, native.stream, kComponent, ice_context(), on_receive, &native);
    gchar* ufrag = nullptr;
    gchar* password = nullptr;
    nice_agent_get_local_credentials(native.agent, native.stream, &ufrag, &password);
    agent->ufrag_ = ufrag != nullptr ? ufrag : "";
    agent->password_ = password != nullptr ? password : "";
    g_free(ufrag);
    g_free(password);
  });
  if (failure) return velmora::err(std::move(*failure));
  return agent;
}

IceAgent::~IceAgent() { close(nullptr); }

void IceAgent::close(std::function<void()> released) {
  if (!native_ || native_->agent == nullptr) {
    if (released) released();
    return;
  }
  struct Closing {
    NiceAgent* agent;
    std::function<void()> released;
  };
  // On the ICE thread, so that no callback runs while or after the handlers go; the agent itself lives on until
  // its TURN allocations are freed.
  run_on_ice_thread([native = native_.get(), &released] {
    for (gulong handler : native->handlers) g_signal_handler_disconnect(native->agent, handler);
    native->handlers.clear();
    native->set_direct({});
    if (native->stream != 0) {
      nice_agent_attach_recv(native->agent, native->stream, kComponent, ice_context(), nullptr, nullptr);
    }
    auto* closing = new Closing{native->agent, std::move(released)};
    native->agent = nullptr;
    nice_agent_close_async(
        closing->agent,
        [](GObject*, GAsyncResult*, gpointer data) {
          std::unique_ptr<Closing> done(static_cast<Closing*>(data));
          g_object_unref(done->agent);
          if (done->released) done->released();
        },
        closing);
  });
}

namespace {
IoError closed_agent() { return io_error(IoErrorKind::BrokenPipe, "ICE agent is closed"); }
}  // namespace

Result<void, IoError> IceAgent::gather() {
  if (native_->agent == nullptr) return velmora::err(closed_agent());
  bool ok = false;
  run_on_ice_thread([&] { ok = nice_agent_gather_candidates(native_->agent, native_->stream); });
  if (!ok) return velmora::err(io_error(IoErrorKind::Other, "ICE candidate gathering failed"));
  return {};
}

Result<void, IoError> IceAgent::set_remote_credentials(const std::string& ufrag, const std::string& password) {
  if (native_->agent == nullptr) return velmora::err(closed_agent());
  if (!nice_agent_set_remote_credentials(native_->agent, native_->stream, ufrag.c_str(), password.c_str())) {
    return velmora::err(io_error(IoErrorKind::InvalidData, "ICE remote credentials refused"));
  }
  return {};
}

Result<void, IoError> IceAgent::add_remote_candidate(std::string_view candidate) {
  if (native_->agent == nullptr) return velmora::err(closed_agent());
  std::string line(candidate);
  if (!line.starts_with("a=")) line = "a=" + line;
  NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(native_->agent, native_->stream, line.c_str());
  if (parsed == nullptr) return velmora::err(io_error(IoErrorKind::InvalidData, "ICE candidate not understood"));
  GSList* list = g_slist_append(nullptr, parsed);
  const int added = nice_agent_set_remote_candidates(native_->agent, native_->stream, kComponent, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  if (added < 1) return velmora::err(io_error(IoErrorKind::InvalidData, "ICE candidate not taken"));
  return {};
}

void IceAgent::remote_candidates_done() {
  if (native_->agent != nullptr) nice_agent_peer_candidate_gathering_done(native_->agent, native_->stream);
}

Result<void, IoError> IceAgent::send(std::span<const std::uint8_t> datagram) {
  if (native_->agent == nullptr) return velmora::err(closed_agent());
  datagrams_sent().sent_now();
  {
    std::lock_guard lock(native_->direct_mutex);
    const auto& direct = native_->direct;
    if (direct.fd >= 0) {
      const ssize_t sent = ::sendto(direct.fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                    reinterpret_cast<const sockaddr*>(&direct.peer), direct.peer_size);
      if (sent < 0 || static_cast<std::size_t>(sent) != datagram.size()) {
        return velmora::err(io_error(IoErrorKind::BrokenPipe, "ICE send failed"));
      }
      return {};
    }
  }
  const gint sent = nice_agent_send(native_->agent, native_->stream, kComponent, static_cast<guint>(datagram.size()),
                                    reinterpret_cast<const gchar*>(datagram.data()));
  if (sent < 0 || static_cast<std::size_t>(sent) != datagram.size()) {
    return velmora::err(io_error(IoErrorKind::BrokenPipe, "ICE send failed"));
  }
  return {};
}

std::optional<std::pair<std::string, std::string>> IceAgent::selected_pair_types() const {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (native_->agent == nullptr) return std::nullopt;
  if (!nice_agent_get_selected_pair(native_->agent, native_->stream, kComponent, &local, &remote)) return std::nullopt;
  return std::make_pair(std::string(candidate_type_name(local->type)), std::string(candidate_type_name(remote->type)));
}

}  // namespace service::webrtc

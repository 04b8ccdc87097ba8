// TCP on the stack: the library's callbacks fill a connection's state, and the callers' steps read it.
//
// Windows: the library reopens a window by at most 64 KiB in all (its maximum without scaling), so the window is
// reopened here as the reader takes bytes, up to the stack's setting, and set back to the library's maximum before
// a normal close (the library resets a connection closed with its window not at that maximum).

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "stack_core.hpp"
#include "stack_tcp_internal.hpp"

namespace tarnwick::gateway {
namespace detail {
namespace {

// Shared listeners by (address, port); in jobs only.
// Never destroyed: the stack thread outlives the process's static destructors, and listeners released late still
// reach it.
std::map<std::pair<std::uint32_t, std::uint16_t>, std::unique_ptr<SharedListen>>& g_listens =
    *new std::map<std::pair<std::uint32_t, std::uint16_t>, std::unique_ptr<SharedListen>>();

StackError reset_error() { return stack_error(StackErrc::reset, "connection reset"); }
StackError aborted_error() { return stack_error(StackErrc::aborted, "operation aborted"); }

void forget_pcb(TcpConn& conn) {
  if (conn.pcb == nullptr) return;
  tcp_arg(conn.pcb, nullptr);
  tcp_recv(conn.pcb, nullptr);
  tcp_sent(conn.pcb, nullptr);
  tcp_err(conn.pcb, nullptr);
  tcp_poll(conn.pcb, nullptr, 0);
  conn.pcb = nullptr;
  if (conn.core != nullptr) {
    conn.core->conns.erase(&conn);
    if (conn.core->open_connections > 0) --conn.core->open_connections;
  }
}

void wake_both(TcpConn& conn) {
  conn.reader.wake();
  conn.writer.wake();
}

err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* data, err_t error) {
  auto* conn = static_cast<TcpConn*>(arg);
  if (conn == nullptr) {
    if (data != nullptr) pbuf_free(data);
    return ERR_OK;
  }
  if (data == nullptr) {
    conn->peer_finished = true;
    // In TIME_WAIT the library frees the pcb by itself later, without a callback: it is left to the library now,
    // and a shutdown waiting for the acknowledgement of our FIN is done.
    if (pcb->state == TIME_WAIT) {
      forget_pcb(*conn);
      conn->writer.wake();
    }
  } else if (error != ERR_OK) {
    pbuf_free(data);
  } else {
    // A segment shorter than the MSS ends a burst: acknowledged now, not by the delayed-ACK timer (250 ms), or a
    // sender held by its window waits that long for each window.
    if (data->tot_len < pcb->mss) tcp_ack_now(pcb);
    conn->received.push_back(data);
  }
  conn->reader.wake();
  return ERR_OK;
}

err_t on_sent(void* arg, tcp_pcb* pcb, u16_t length) {
  (void)pcb;
  (void)length;
  if (auto* conn = static_cast<TcpConn*>(arg)) conn->writer.wake();
  return ERR_OK;
}

// A write the library refused for want of memory is tried again here.
err_t on_poll(void* arg, tcp_pcb* pcb) {
  (void)pcb;
  if (auto* conn = static_cast<TcpConn*>(arg)) conn->writer.wake();
  return ERR_OK;
}

void on_error(void* arg, err_t error) {
  auto* conn = static_cast<TcpConn*>(arg);
  if (conn == nullptr) return;
  // The library has freed the pcb already.
  conn->pcb = nullptr;
  if (conn->core != nullptr) {
    conn->core->conns.erase(conn);
    if (conn->core->open_connections > 0) --conn->core->open_connections;
  }
  // Closed: the last acknowledgement of a close both sides made; not a failure.
  if (error == ERR_CLSD) {
    wake_both(*conn);
    return;
  }
  conn->failure = error == ERR_RST ? reset_error()
                                   : stack_error(StackErrc::reset, std::string("connection aborted: ") +
                                                                       lwip_strerr(error));
  wake_both(*conn);
}

err_t on_connected(void* arg, tcp_pcb* pcb, err_t error) {
  // Our SYN announced the stack's shift (rewritten on the way out), and the library just set its own: nothing has
  // been sent with it yet.
  auto* core = core_of_interface_index(pcb->netif_idx);
  if (error == ERR_OK && core != nullptr && (pcb->flags & TF_WND_SCALE) != 0) pcb->rcv_scale = core->receive_scale;
  auto* conn = static_cast<TcpConn*>(arg);
  if (conn == nullptr) return ERR_OK;
  if (error == ERR_OK) {
    conn->established = true;
    // The stack's own window from now on; what the peer sent already stays counted.
    const std::uint32_t used = TCP_WND_MAX(pcb) > pcb->rcv_wnd ? TCP_WND_MAX(pcb) - pcb->rcv_wnd : 0;
    const std::uint32_t window = conn->core->window_for(pcb);
    pcb->rcv_wnd = static_cast<tcpwnd_size_t>(window > used ? window - used : 0);
    tcp_update_rcv_ann_wnd(pcb);
  }
  conn->writer.wake();
  return ERR_OK;
}

void attach(TcpConn& conn, tcp_pcb* pcb) {
  conn.pcb = pcb;
  conn.core->conns.insert(&conn);
  tcp_arg(pcb, &conn);
  tcp_recv(pcb, on_recv);
  tcp_sent(pcb, on_sent);
  tcp_err(pcb, on_error);
  tcp_poll(pcb, on_poll, 2);
  tcp_nagle_disable(pcb);
  // The library's send buffer is a constant of its build (64 KiB less one), too small for the round trips through
  // the mesh; a connection takes the stack's setting above it. Nothing is queued yet, so all of it is free.
  // The library's bound on queued segments (180 in its build) still holds: with the mesh's full segments a connection
  // queues three writes of 64 KiB at most (196,605 bytes), so a setting above that changes nothing, and four busy
  // connections hold about 768 KiB together.
  conn.send_buffer = std::max<std::uint32_t>(conn.core->config.tcp.send, TCP_SND_BUF);
  pcb->snd_buf = static_cast<tcpwnd_size_t>(conn.send_buffer);
}

TcpEndpoint endpoint(const ip_addr_t& address, std::uint16_t port) {
  return TcpEndpoint{boost::asio::ip::address_v4(lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(&address)))), port};
}

// Gives the window back as the reader takes `taken` bytes.
void reopen_window(TcpConn& conn, std::size_t taken) {
  tcp_pcb* pcb = conn.pcb;
  if (pcb == nullptr || taken == 0) return;
  const std::uint32_t limit = conn.core->window_for(pcb);
  pcb->rcv_wnd = static_cast<tcpwnd_size_t>(std::min<std::uint64_t>(std::uint64_t{pcb->rcv_wnd} + taken, limit));
  const std::uint32_t threshold = std::min<std::uint32_t>(limit / 4, TCP_MSS * 4);
  if (tcp_update_rcv_ann_wnd(pcb) >= threshold) {
    tcp_ack_now(pcb);
    tcp_output(pcb);
  }
}

err_t on_accept(void* arg, tcp_pcb* pcb, err_t error) {
  auto* shared = static_cast<SharedListen*>(arg);
  if (error != ERR_OK || pcb == nullptr || shared == nullptr) return ERR_VAL;
  TcpListenState* state = nullptr;
  for (auto* candidate : shared->stacks) {
    if (candidate->core->interface_index == pcb->netif_idx) state = candidate;
  }
  // A non-OK answer makes the library reset the new connection.
  if (state == nullptr || state->closed) return ERR_VAL;
  StackCore* core = state->core;
  if (state->backlog.size() >= core->config.accept_backlog ||
      core->open_connections >= core->config.max_connections) {
    core->counters.connections_refused.fetch_add(1, std::memory_order_relaxed);
    return ERR_MEM;
  }
  auto conn = std::make_shared<TcpConn>();
  conn->core = core;
  conn->established = true;
  ++core->open_connections;
  attach(*conn, pcb);
  state->backlog.push_back(std::move(conn));
  state->acceptor.wake();
  return ERR_OK;
}

void release_listen(TcpListenState& state) {
  state.closed = true;
  state.acceptor.abort_waiter();
  for (auto& conn : state.backlog) {
    if (conn->pcb != nullptr) {
      tcp_pcb* pcb = conn->pcb;
      forget_pcb(*conn);
      tcp_abort(pcb);
    }
  }
  state.backlog.clear();
  SharedListen* shared = state.shared;
  if (shared == nullptr) return;
  std::erase(shared->stacks, &state);
  if (state.core->open_connections > 0) --state.core->open_connections;
  if (shared->stacks.empty()) {
    tcp_arg(shared->pcb, nullptr);
    tcp_accept(shared->pcb, nullptr);
    tcp_close(shared->pcb);
    g_listens.erase({shared->address, shared->port});
  }
  state.shared = nullptr;
}

// Closes normally when our FIN went out; otherwise resets, so the far side stops at once.
// Whether the library still has `pcb` for `conn`: after both FINs it may have gone to TIME_WAIT unseen, and
// TIME_WAIT ends without a callback.
bool still_listed(const TcpConn& conn) {
  for (tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
      if (pcb == conn.pcb && pcb->callback_arg == &conn) return pcb->state != TIME_WAIT;
    }
  }
  return false;
}

void release_conn(TcpConn& conn) {
  conn.reader.abort_waiter();
  conn.writer.abort_waiter();
  if (conn.pcb != nullptr && conn.finish_sent && conn.peer_finished && !still_listed(conn)) {
    // Either in TIME_WAIT (the library's from now on) or gone: only our bookkeeping is left.
    if (conn.core != nullptr) {
      conn.core->conns.erase(&conn);
      if (conn.core->open_connections > 0) --conn.core->open_connections;
    }
    for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
      if (pcb == conn.pcb && pcb->callback_arg == &conn) tcp_arg(pcb, nullptr);
    }
    conn.pcb = nullptr;
  }
  tcp_pcb* pcb = conn.pcb;
  if (pcb == nullptr) return;
  const bool all_read = conn.received.empty();
  const bool graceful = conn.finish_sent && all_read;
  forget_pcb(conn);
  if (graceful) {
    pcb->rcv_wnd = TCP_WND_MAX(pcb);
    if (tcp_close(pcb) != ERR_OK) tcp_abandon(pcb, 1);
  } else {
    tcp_abandon(pcb, 1);
  }
}

}  // namespace

TcpConn::~TcpConn() {
  for (pbuf* chain : received) pbuf_free(chain);
}

void abort_interface_connections(StackCore* core) {
  const std::uint8_t index = core->interface_index;
  for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    bool again = true;
    while (again) {
      again = false;
      for (tcp_pcb* pcb = *list; pcb != nullptr; pcb = pcb->next) {
        if (pcb->netif_idx != index) continue;
        // A pcb not yet accepted carries its listener's argument, not a connection.
        auto* conn = static_cast<TcpConn*>(pcb->callback_arg);
        if (conn != nullptr && core->conns.contains(conn)) {
          forget_pcb(*conn);
          conn->failure = stack_error(StackErrc::aborted, "stack removed");
          wake_both(*conn);
        }
        tcp_abandon(pcb, pcb->state == TIME_WAIT ? 0 : 1);
        again = true;  // the list changed under us
        break;
      }
    }
  }
}

namespace {

constexpr std::uint32_t kStraySynRange = 0x10000;

struct SynView {
  std::uint32_t source = 0;  // network order, as the library keeps addresses
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t sequence = 0;
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// A TCP segment with SYN set and ACK and RST clear, in an unfragmented datagram (the input check has vouched for
// the IPv4 header and total length).
std::optional<SynView> pure_syn(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || packet[9] != IP_PROTO_TCP) return std::nullopt;
  if ((be16(&packet[6]) & 0x3FFFu) != 0) return std::nullopt;  // a fragment (offset or more-fragments)
  const std::size_t ihl = std::size_t{packet[0] & 0x0Fu} * 4;
  const std::size_t total = be16(&packet[2]);
  if (total > packet.size() || total < ihl + 20) return std::nullopt;
  const std::uint8_t* tcp = packet.data() + ihl;
  if ((tcp[13] & (TCP_SYN | TCP_ACK | TCP_RST)) != TCP_SYN) return std::nullopt;
  SynView syn;
  std::memcpy(&syn.source, &packet[12], 4);
  syn.source_port = be16(tcp);
  syn.destination_port = be16(tcp + 2);
  syn.sequence = (std::uint32_t{tcp[4]} << 24) | (std::uint32_t{tcp[5]} << 16) | (std::uint32_t{tcp[6]} << 8) | tcp[7];
  return syn;
}

bool same_flow(const tcp_pcb* pcb, const SynView& syn, std::uint32_t local_address) {
  return pcb->local_port == syn.destination_port && pcb->remote_port == syn.source_port &&
         ip4_addr_get_u32(ip_2_ip4(&pcb->remote_ip)) == syn.source &&
         ip4_addr_get_u32(ip_2_ip4(&pcb->local_ip)) == local_address;
}

bool of_stack(const tcp_pcb* pcb, const StackCore* core) {
  return pcb->netif_idx == core->interface_index || pcb->netif_idx == NETIF_NO_INDEX;
}

bool stack_listens(const StackCore* core, std::uint16_t port) {
  auto found = g_listens.find({core->address, port});
  if (found == g_listens.end()) return false;
  for (const auto* state : found->second->stacks) {
    if (state->core == core && !state->closed) return true;
  }
  return false;
}

}  // namespace

void before_input(StackCore* core, std::span<const std::uint8_t> packet) {
  const auto syn = pure_syn(packet);
  if (!syn) return;
  const std::uint32_t local_address = lwip_htonl(core->address);
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (!of_stack(pcb, core) || !same_flow(pcb, *syn, local_address)) continue;
    // Only a SYN just below the old connection's next sequence number could be a stray copy of that connection's
    // own SYN; that one is the library's business (it answers for the old connection).
    if (static_cast<std::uint32_t>(pcb->rcv_nxt - syn->sequence) <= kStraySynRange) return;
    auto* conn = static_cast<TcpConn*>(pcb->callback_arg);
    if (conn != nullptr && core->conns.contains(conn)) forget_pcb(*conn);
    tcp_abandon(pcb, 0);  // leaves the TIME_WAIT list without a segment
    core->counters.time_wait_reused.fetch_add(1, std::memory_order_relaxed);
    break;
  }
  if (!stack_listens(core, syn->destination_port)) return;
  std::size_t half_open = 0;
  tcp_pcb* oldest = nullptr;  // the library puts new connections first
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (!of_stack(pcb, core)) continue;
    if (same_flow(pcb, *syn, local_address)) return;  // a retransmitted SYN, or one for a live connection
    if (pcb->state != SYN_RCVD) continue;
    ++half_open;
    oldest = pcb;
  }
  if (half_open < core->config.max_half_open || oldest == nullptr) return;
  // Not yet accepted, so no connection of ours refers to it.
  tcp_abandon(oldest, 0);
  core->counters.half_open_dropped.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

using detail::StackThread;
using detail::TcpConn;

// --- StackNet: binds and connects -----------------------------------------------------------------------------

boost::asio::awaitable<StackResult<StackTcpListener>> StackNet::tcp_bind(std::uint16_t port) {
  if (port == 0) port = next_port();
  auto state = std::make_shared<detail::TcpListenState>();
  state->core = core_.get();
  auto core = core_;
  bool started = false;
  // Built apart from the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  auto step1 = detail::stack_step<StackResult<void>>(
      core, &state->acceptor,
      [core, state, port, started]() mutable -> std::optional<StackResult<void>> {
        if (started) return StackResult<void>{};
        started = true;
        if (core->open_connections >= core->config.max_connections) {
          core->counters.connections_refused.fetch_add(1, std::memory_order_relaxed);
          return StackResult<void>(velmora::err(detail::stack_error(StackErrc::refused, "too many connections")));
        }
        const auto key = std::make_pair(core->address, port);
        auto found = detail::g_listens.find(key);
        if (found == detail::g_listens.end()) {
          detail::CurrentStack current(core.get());
          tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
          if (pcb == nullptr) {
            return StackResult<void>(velmora::err(detail::stack_error(StackErrc::refused, "out of memory")));
          }
          ip_set_option(pcb, SOF_REUSEADDR);
          ip_addr_t local;
          ip_addr_set_ip4_u32(&local, lwip_htonl(core->address));
          if (::tcp_bind(pcb, &local, port) != ERR_OK) {
            tcp_abort(pcb);
            return StackResult<void>(velmora::err(detail::stack_error(StackErrc::refused, "address in use")));
          }
          err_t error = ERR_OK;
          tcp_pcb* listening = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &error);
          if (listening == nullptr) {
            tcp_abort(pcb);
            return StackResult<void>(velmora::err(detail::stack_error(StackErrc::refused, lwip_strerr(error))));
          }
          auto shared = std::make_unique<detail::SharedListen>();
          shared->pcb = listening;
          shared->address = core->address;
          shared->port = port;
          tcp_arg(listening, shared.get());
          tcp_accept(listening, detail::on_accept);
          found = detail::g_listens.emplace(key, std::move(shared)).first;
        }
        auto& stacks = found->second->stacks;
        for (auto* other : stacks) {
          if (other->core == core.get()) {
            return StackResult<void>(velmora::err(detail::stack_error(StackErrc::refused, "address in use")));
          }
        }
        stacks.push_back(state.get());
        state->shared = found->second.get();
        ++core->open_connections;
        return StackResult<void>{};
      },
      [] { return StackResult<void>(velmora::err(detail::aborted_error())); });
  auto result = co_await std::move(step1);
  if (!result) {
    co_return velmora::err(std::move(result).error());
  }
  StackResult<StackTcpListener> listener(StackTcpListener(core_, std::move(state), port));
  co_return listener;
}

boost::asio::awaitable<StackResult<StackTcpStream>> StackNet::tcp_connect(boost::asio::ip::address_v4 destination,
                                                                         std::uint16_t port,
                                                                         std::uint16_t local_port) {
  auto opening = tcp_open(destination, port, local_port);
  auto opened = co_await std::move(opening);
  if (!opened) co_return velmora::err(std::move(opened).error());
  StackTcpStream stream = std::move(opened).value();
  auto waiting = stream.established();
  auto done = co_await std::move(waiting);
  if (!done) co_return velmora::err(std::move(done).error());  // the stream's release resets it
  co_return stream;
}

boost::asio::awaitable<StackResult<StackTcpStream>> StackNet::tcp_open(boost::asio::ip::address_v4 destination,
                                                                      std::uint16_t port, std::uint16_t local_port) {
  if (port == 0 || destination.is_unspecified()) {
    co_return velmora::err(detail::stack_error(StackErrc::unaddressable, "unaddressable destination"));
  }
  if (local_port == 0) local_port = next_port();
  auto conn = std::make_shared<TcpConn>();
  conn->core = core_.get();
  auto core = core_;
  const std::uint32_t remote = destination.to_uint();
  // Built apart from the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  auto step2 = detail::stack_step<StackResult<void>>(
      conn, &conn->writer,
      [core, conn, remote, port, local_port]() -> std::optional<StackResult<void>> {
        if (core->open_connections >= core->config.max_connections) {
          core->counters.connections_refused.fetch_add(1, std::memory_order_relaxed);
          return StackResult<void>(velmora::err(detail::stack_error(StackErrc::refused, "too many connections")));
        }
        detail::CurrentStack current(core.get());
        tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
        if (pcb == nullptr) {
          return StackResult<void>(velmora::err(detail::stack_error(StackErrc::refused, "out of memory")));
        }
        ip_set_option(pcb, SOF_REUSEADDR);
        tcp_bind_netif(pcb, core->interface.get());
        ip_addr_t local;
        ip_addr_set_ip4_u32(&local, lwip_htonl(core->address));
        if (::tcp_bind(pcb, &local, local_port) != ERR_OK) {
          tcp_abort(pcb);
          return StackResult<void>(velmora::err(detail::stack_error(StackErrc::refused, "address in use")));
        }
        ++core->open_connections;
        detail::attach(*conn, pcb);
        ip_addr_t target;
        ip_addr_set_ip4_u32(&target, lwip_htonl(remote));
        if (const err_t error = ::tcp_connect(pcb, &target, port, detail::on_connected); error != ERR_OK) {
          detail::forget_pcb(*conn);
          tcp_abort(pcb);
          return StackResult<void>(velmora::err(detail::stack_error(StackErrc::refused, lwip_strerr(error))));
        }
        return StackResult<void>{};
      },
      [] { return StackResult<void>(velmora::err(detail::aborted_error())); }, detail::StepResume::after_output);
  auto result = co_await std::move(step2);
  TcpEndpoint local{core_->config.address, local_port};
  TcpEndpoint peer{destination, port};
  StackTcpStream stream(core_, std::move(conn), local, peer);
  if (!result) co_return velmora::err(std::move(result).error());  // the stream's release resets it
  co_return stream;
}

// --- StackTcpListener -----------------------------------------------------------------------------------------

StackTcpListener::StackTcpListener(std::shared_ptr<detail::StackCore> core,
                                   std::shared_ptr<detail::TcpListenState> state, std::uint16_t port)
    : core_(std::move(core)), state_(std::move(state)), port_(port) {}
StackTcpListener::StackTcpListener(StackTcpListener&&) noexcept = default;
StackTcpListener& StackTcpListener::operator=(StackTcpListener&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    state_ = std::move(other.state_);
    port_ = other.port_;
  }
  return *this;
}
StackTcpListener::~StackTcpListener() { release(); }

void StackTcpListener::release() {
  if (!state_) return;
  StackThread::get().run_here([core = std::move(core_), state = std::move(state_)] { detail::release_listen(*state); });
}

boost::asio::awaitable<StackResult<StackTcpStream>> StackTcpListener::accept() {
  auto core = core_;
  auto state = state_;
  if (!state) co_return velmora::err(detail::stack_error(StackErrc::aborted, "listener moved away"));
  // Built apart from the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  // The stream is made on the stack thread: wherever it ends up, its release resets or closes the connection.
  auto step3 = detail::stack_step<StackResult<StackTcpStream>>(
      state, &state->acceptor,
      [core, state]() -> std::optional<StackResult<StackTcpStream>> {
        if (state->closed) return StackResult<StackTcpStream>(velmora::err(detail::aborted_error()));
        while (!state->backlog.empty()) {
          auto conn = std::move(state->backlog.front());
          state->backlog.pop_front();
          if (conn->pcb == nullptr && conn->received.empty() && !conn->peer_finished) continue;  // reset already
          TcpEndpoint local{core->config.address, 0};
          TcpEndpoint peer;
          if (conn->pcb != nullptr) {
            local = detail::endpoint(conn->pcb->local_ip, conn->pcb->local_port);
            peer = detail::endpoint(conn->pcb->remote_ip, conn->pcb->remote_port);
          }
          return StackResult<StackTcpStream>(StackTcpStream(core, std::move(conn), local, peer));
        }
        return std::nullopt;
      },
      [] { return StackResult<StackTcpStream>(velmora::err(detail::aborted_error())); });
  co_return co_await std::move(step3);
}

// --- StackTcpStream -------------------------------------------------------------------------------------------

StackTcpStream::StackTcpStream(std::shared_ptr<detail::StackCore> core, std::shared_ptr<TcpConn> conn,
                               TcpEndpoint local, TcpEndpoint peer)
    : core_(std::move(core)), conn_(std::move(conn)), local_(local), peer_(peer) {}
StackTcpStream::StackTcpStream(StackTcpStream&&) noexcept = default;
StackTcpStream& StackTcpStream::operator=(StackTcpStream&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    conn_ = std::move(other.conn_);
    local_ = other.local_;
    peer_ = other.peer_;
  }
  return *this;
}
StackTcpStream::~StackTcpStream() { release(); }

void StackTcpStream::release() {
  if (!conn_) return;
  StackThread::get().run_here([core = std::move(core_), conn = std::move(conn_)] { detail::release_conn(*conn); });
}

boost::asio::awaitable<StackResult<void>> StackTcpStream::established() {
  auto conn = conn_;
  if (!conn) co_return velmora::err(detail::stack_error(StackErrc::aborted, "stream moved away"));
  auto step4 = detail::stack_step<StackResult<void>>(
      conn, &conn->writer,
      [conn]() -> std::optional<StackResult<void>> {
        if (conn->failure) return StackResult<void>(velmora::err(*conn->failure));
        if (conn->established) return StackResult<void>{};
        if (conn->pcb == nullptr) return StackResult<void>(velmora::err(detail::aborted_error()));
        return std::nullopt;
      },
      [] { return StackResult<void>(velmora::err(detail::aborted_error())); }, detail::StepResume::after_output);
  co_return co_await std::move(step4);
}

namespace detail {
namespace {

// A read's step: what was received (or the end, or the failure), or nothing yet. In jobs.
std::optional<StackResult<std::size_t>> take_received(TcpConn& conn, StackCore& core, std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return StackResult<std::size_t>(std::size_t{0});
  if (!conn.received.empty()) {
    std::size_t taken = 0;
    while (taken < buffer.size() && !conn.received.empty()) {
      pbuf* front = conn.received.front();
      const u16_t length = static_cast<u16_t>(std::min<std::size_t>(buffer.size() - taken, front->tot_len));
      pbuf_copy_partial(front, buffer.data() + taken, length, 0);
      taken += length;
      front = pbuf_free_header(front, length);
      if (front == nullptr) {
        conn.received.pop_front();
      } else {
        conn.received.front() = front;
      }
    }
    CurrentStack current(&core);
    reopen_window(conn, taken);
    return StackResult<std::size_t>(taken);
  }
  if (conn.peer_finished) return StackResult<std::size_t>(std::size_t{0});
  if (conn.failure) return StackResult<std::size_t>(velmora::err(*conn.failure));
  if (conn.pcb == nullptr) return StackResult<std::size_t>(velmora::err(aborted_error()));
  return std::nullopt;
}

}  // namespace
}  // namespace detail

boost::asio::awaitable<StackResult<std::size_t>> StackTcpStream::read_some(std::span<std::uint8_t> buffer) {
  auto conn = conn_;
  auto core = core_;
  if (!conn) co_return velmora::err(detail::stack_error(StackErrc::aborted, "stream moved away"));
  auto step5 = detail::stack_step<StackResult<std::size_t>>(
      conn, &conn->reader,
      [conn, core, buffer]() -> std::optional<StackResult<std::size_t>> {
        return detail::take_received(*conn, *core, buffer);
      },
      [] { return StackResult<std::size_t>(velmora::err(detail::aborted_error())); });
  co_return co_await std::move(step5);
}

std::optional<StackResult<std::size_t>> StackTcpStream::read_ready(std::span<std::uint8_t> buffer) {
  // Inside a job the library is taken: this thread cannot run one of its own now.
  if (!conn_ || StackThread::inside_job()) return std::nullopt;
  std::optional<StackResult<std::size_t>> got;
  StackThread::get().run_here([&] { got = detail::take_received(*conn_, *core_, buffer); });
  return got;
}

boost::asio::awaitable<StackResult<std::size_t>> StackTcpStream::write_some(std::span<const std::uint8_t> bytes) {
  auto conn = conn_;
  auto core = core_;
  if (!conn) co_return velmora::err(detail::stack_error(StackErrc::aborted, "stream moved away"));
  auto step6 = detail::stack_step<StackResult<std::size_t>>(
      conn, &conn->writer,
      [conn, core, bytes]() -> std::optional<StackResult<std::size_t>> {
        if (bytes.empty()) return StackResult<std::size_t>(std::size_t{0});
        tcp_pcb* pcb = conn->pcb;
        if (pcb == nullptr || conn->finish_sent || (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT && pcb->state != SYN_SENT)) {
          return StackResult<std::size_t>(velmora::err(detail::stack_error(StackErrc::broken_pipe, "")));
        }
        const std::size_t in_flight = conn->send_buffer > pcb->snd_buf ? conn->send_buffer - pcb->snd_buf : 0;
        const std::size_t room_by_setting =
            core->config.tcp.send > in_flight ? core->config.tcp.send - in_flight : 0;
        // One write of the library takes at most 64 KiB less one.
        const std::size_t length = std::min({bytes.size(), std::size_t{tcp_sndbuf(pcb)}, room_by_setting});
        if (length == 0) return std::nullopt;
        detail::CurrentStack current(core.get());
        const err_t error = tcp_write(pcb, bytes.data(), static_cast<u16_t>(length), TCP_WRITE_FLAG_COPY);
        if (error == ERR_MEM) return std::nullopt;  // again after the next acknowledgement or poll
        if (error != ERR_OK) {
          return StackResult<std::size_t>(velmora::err(detail::stack_error(StackErrc::broken_pipe, "")));
        }
        tcp_output(pcb);
        return StackResult<std::size_t>(length);
      },
      [] { return StackResult<std::size_t>(velmora::err(detail::aborted_error())); });
  co_return co_await std::move(step6);
}

boost::asio::awaitable<StackResult<void>> StackTcpStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    VELMORA_CO_TRY(const std::size_t written, co_await write_some(bytes));
    bytes = bytes.subspan(written);
  }
  co_return StackResult<void>{};
}

boost::asio::awaitable<StackResult<void>> StackTcpStream::shutdown() {
  auto conn = conn_;
  auto core = core_;
  if (!conn) co_return velmora::err(detail::stack_error(StackErrc::aborted, "stream moved away"));
  auto step7 = detail::stack_step<StackResult<void>>(
      conn, &conn->writer,
      [conn, core]() -> std::optional<StackResult<void>> {
        tcp_pcb* pcb = conn->pcb;
        if (pcb == nullptr) {
          if (conn->failure) return StackResult<void>(velmora::err(*conn->failure));
          if (conn->finish_sent) return StackResult<void>{};
          return StackResult<void>(velmora::err(detail::aborted_error()));
        }
        if (!conn->finish_sent) {
          detail::CurrentStack current(core.get());
          const err_t error = tcp_shutdown(pcb, 0, 1);
          if (error == ERR_MEM) return std::nullopt;
          if (error != ERR_OK) {
            return StackResult<void>(velmora::err(detail::stack_error(StackErrc::broken_pipe, "")));
          }
          conn->finish_sent = true;
          tcp_output(pcb);
        }
        if (pcb->state == TIME_WAIT) {
          detail::forget_pcb(*conn);
          return StackResult<void>{};
        }
        if (pcb->unsent == nullptr && pcb->unacked == nullptr) return StackResult<void>{};
        if (pcb->unsent == nullptr) {
          // Only our FIN is left: its acknowledgement moves the pcb on (to FIN_WAIT_2, or from CLOSING to
          // TIME_WAIT) without any callback, so this step looks again shortly.
          StackThread::get().after(std::chrono::milliseconds(20), [conn] {
            if (conn->pcb != nullptr && conn->pcb->state == TIME_WAIT) detail::forget_pcb(*conn);
            conn->writer.wake();
          });
        }
        return std::nullopt;
      },
      [] { return StackResult<void>(velmora::err(detail::aborted_error())); });
  co_return co_await std::move(step7);
}

}  // namespace tarnwick::gateway

#include "tarnwick/instance/subnet_proxy.hpp"

#include "ip_packet_send.hpp"
#include "stack_input_burst.hpp"
#include "tarnwick/gateway/stack_ack_coalescing.hpp"

#include <array>
#include <atomic>
#include <boost/asio/ip/address_v4.hpp>

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/gateway/cidr_set.hpp"
#include "tarnwick/peers/peer_manager.hpp"
#include "tarnwick/peers/peer_manager_filters.hpp"
#include "tarnwick/peers/receive_burst.hpp"
#include "tarnwick/stats/stats_manager.hpp"
#include "velmora/async/channel.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::instance {
namespace {

namespace asio = boost::asio;

// The proxy's view of the node's settings, packed in one word: the virtual IPv4 address (bits 0-31), its prefix
// length (32-37), whether there is one (38), exit node (39), no device (40), and above them the low 23 bits of the
// sum of the flags' and the addresses' versions it was read under (each change moves the sum on).
struct KeptNatSettings {
  std::atomic<std::uint64_t> word;
};
constexpr std::uint64_t kNoKeptSettings = ~std::uint64_t{0};

std::uint64_t settings_tag(const global_ctx::GlobalCtx& ctx) {
  return (ctx.flags_version() + ctx.own_addresses_version()) & ((std::uint64_t{1} << 23) - 1);
}

std::uint64_t pack_settings(const gateway::TcpNatSettings& settings, std::uint64_t tag) {
  std::uint64_t word = tag << 41;
  if (settings.virtual_ipv4) {
    word |= settings.virtual_ipv4->to_u32();
    word |= std::uint64_t{settings.virtual_prefix & 0x3Fu} << 32;
    word |= std::uint64_t{1} << 38;
  }
  if (settings.enable_exit_node) word |= std::uint64_t{1} << 39;
  if (settings.no_tun) word |= std::uint64_t{1} << 40;
  return word;
}

void unpack_settings(std::uint64_t word, gateway::TcpNatSettings& settings) {
  if ((word >> 38) & 1) {
    settings.virtual_ipv4 = velmora::net::Ipv4Addr::from_u32(static_cast<std::uint32_t>(word));
    settings.virtual_prefix = static_cast<std::uint8_t>((word >> 32) & 0x3Fu);
  } else {
    settings.virtual_ipv4.reset();
  }
  settings.enable_exit_node = ((word >> 39) & 1) != 0;
  settings.no_tun = ((word >> 40) & 1) != 0;
}
using VoidResult = velmora::Result<void, common::Error>;
using gateway::kPeerHeaderSize;
using gateway::StackTcpProxy;

constexpr std::string_view kTarget = "tarnwick::instance::subnet_proxy";
constexpr std::string_view kTcpTarget = "tarnwick::gateway::tcp_proxy";
constexpr std::string_view kUdpTarget = "tarnwick::gateway::udp_proxy";
constexpr std::string_view kIcmpTarget = "tarnwick::gateway::icmp_proxy";

// The peer-manager header and the IPv4 packet behind it, when the packet has both.
struct PacketParts {
  std::span<std::uint8_t, kPeerHeaderSize> header;
  std::span<std::uint8_t> ip;
};
std::optional<PacketParts> parts_of(tunnel::ZCPacket& packet) {
  std::uint8_t* header = packet.mut_peer_manager_header();
  if (header == nullptr) return std::nullopt;
  return PacketParts{std::span<std::uint8_t, kPeerHeaderSize>(header, kPeerHeaderSize), packet.payload()};
}

// Receive side: a packet for a proxied destination is readdressed to the stack and taken; any other is handed on
// (its packet type may have become plain data).
class TcpProxyPeerFilter final : public peers::PeerPacketFilter {
 public:
  explicit TcpProxyPeerFilter(std::shared_ptr<StackTcpProxy> proxy) : proxy_(std::move(proxy)) {}

  asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    if (take(packet)) co_return std::nullopt;
    co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  }
  peers::FilterStep try_process_now(tunnel::ZCPacket packet) override {
    peers::FilterStep step;
    if (!take(packet)) step.left = std::move(packet);
    return step;
  }
  // The translation tables, the settings, the proxied ranges and the stack's input queue each take their own
  // lock: a connection's loop on a worker feeds the stack itself.
  bool runs_on_any_thread() const override { return true; }

 private:
  bool take(tunnel::ZCPacket& packet) {
    auto parts = parts_of(packet);
    return parts && proxy_->offer_from_peer(parts->header, parts->ip, stack_input_more_follows());
  }
  std::shared_ptr<StackTcpProxy> proxy_;
};

// Send side: the stack's answers get back the destination the peer addressed as their source.
class TcpProxyNicFilter final : public peers::NicPacketFilter {
 public:
  TcpProxyNicFilter(std::shared_ptr<StackTcpProxy> proxy, std::weak_ptr<peers::PeerManager> peer_manager)
      : proxy_(std::move(proxy)), peer_manager_(std::move(peer_manager)) {}

  asio::awaitable<bool> try_process_packet_from_nic(tunnel::ZCPacket& packet) override {
    co_return process_now(packet);
  }
  // Nothing here waits: the stack's segments are rewritten on the sender's plain step.
  bool processes_now() const override { return true; }
  bool process_now(tunnel::ZCPacket& packet) override {
    auto parts = parts_of(packet);
    if (!parts) return false;
    std::uint32_t own_peer_id = 0;
    if (auto manager = peer_manager_.lock()) own_peer_id = manager->my_peer_id();
    return proxy_->offer_to_peer(parts->header, parts->ip, own_peer_id);
  }
  // The node's SOCKS5 server and forwards send their own stack's packets past this filter.
  std::optional<std::array<std::uint8_t, 4>> sole_ipv4_source() const override {
    return StackTcpProxy::nic_side_source().octets;
  }
  std::string id() const override { return proxy_->id(); }

 private:
  std::shared_ptr<StackTcpProxy> proxy_;
  std::weak_ptr<peers::PeerManager> peer_manager_;
};

// What the stack emits goes to the peers through the peer manager's send path (whose send-side filters include
// the proxy's own). Ends with the stack's output or with the peer manager.
// `weak_proxy` takes each packet's buffer back once copied (weak: the proxy owns the stack whose output ends this).
asio::awaitable<void> stack_to_peers(velmora::async::Receiver<std::vector<std::uint8_t>> packets,
                                     std::weak_ptr<gateway::StackTcpProxy> weak_proxy,
                                     std::weak_ptr<peers::PeerManager> weak_manager) {
  struct Hooks {
    std::weak_ptr<gateway::StackTcpProxy> proxy;
    void recycle(std::vector<std::vector<std::uint8_t>>& buffers) const {
      if (auto held = proxy.lock()) held->recycle(buffers);
      buffers.clear();
    }
    void not_ipv4(std::size_t size) const {
      VELMORA_LOG_ERROR(kTcpTarget, "user-space stack gave a non-IPv4 packet of {} bytes", size);
    }
    void send_failed(const peers::CommonError& error) const {
      VELMORA_LOG_ERROR(kTcpTarget, "send to peer failed in user-space stack sender: {}", error.message());
    }
  };
  auto pumping = pump_stack_to_peers(std::move(packets), std::move(weak_manager), Hooks{std::move(weak_proxy)});
  const StackPumpEnd end = co_await std::move(pumping);
  if (end == StackPumpEnd::ManagerGone) {
    VELMORA_LOG_WARN(kTcpTarget, "peer manager is gone, user-space stack sender exited");
  } else {
    VELMORA_LOG_ERROR(kTcpTarget, "user-space stack output ended");
  }
}

// The UDP proxy's filter: datagrams it takes are sent on from the node's sockets.
class UdpProxyPeerFilter final : public peers::PeerPacketFilter {
 public:
  explicit UdpProxyPeerFilter(std::shared_ptr<gateway::UdpProxy> proxy) : proxy_(std::move(proxy)) {}

  asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    if (take(packet)) co_return std::nullopt;
    co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  }
  peers::FilterStep try_process_now(tunnel::ZCPacket packet) override {
    peers::FilterStep step;
    if (!take(packet)) step.left = std::move(packet);
    return step;
  }

  // Only IPv4 UDP is ever taken (the proxy's own first check): other packets pass by without the filter, on
  // whichever thread walks them.
  bool may_take(const tunnel::PeerManagerHeader& header, std::span<const std::uint8_t> ip) const override {
    (void)header;
    return gateway::is_ipv4_of_protocol(ip, 17);
  }

 private:
  // A burst's datagrams leave together (one system call for a run of them), after its last packet. Held after
  // the offer: a hold that has no place left flushes at once, this datagram with the rest.
  bool take(tunnel::ZCPacket& packet) {
    auto parts = parts_of(packet);
    if (!parts) return false;
    const bool more = peers::ReceiveBurst::more_follows();
    const bool taken = proxy_->offer_from_peer(parts->header, parts->ip, more);
    // Only a taken datagram can have been held; a declined one would use up a hold slot for nothing.
    if (more && taken) peers::ReceiveBurst::hold(&gateway::send_held_udp_datagrams);
    return taken;
  }
  std::shared_ptr<gateway::UdpProxy> proxy_;
};

bool carries_no_proxy_mark(const gateway::UdpReply&) { return true; }
bool carries_no_proxy_mark(const gateway::IcmpReply& reply) { return reply.no_proxy_mark; }

// A proxy's answer as the packet for its peer: latency first as the flags said at the start, the proxy's own
// forwarded answers marked as such (never proxied again).
template <class Reply>
tunnel::ZCPacket answer_packet(const Reply& reply, bool latency_first) {
  auto packet = tunnel::ZCPacket::new_nic(reply.ip.size());
  std::memcpy(packet.payload().data(), reply.ip.data(), reply.ip.size());
  tunnel::PeerManagerHeader header;
  header.from_peer_id = reply.from_peer_id;
  header.to_peer_id = reply.to_peer_id;
  header.packet_type = static_cast<std::uint8_t>(tunnel::PacketType::Data);
  header.flags = static_cast<std::uint8_t>((carries_no_proxy_mark(reply) ? tunnel::FLAG_NO_PROXY : 0) |
                                           (latency_first ? tunnel::FLAG_LATENCY_FIRST : 0));
  header.forward_counter = 1;
  header.len = static_cast<std::uint32_t>(reply.ip.size());
  header.encode(packet.mut_peer_manager_header());
  return packet;
}

// A finished packet made ready for one peer: compressed and sealed as the send path does. With P2P only, a peer
// without a direct connection is not reached.
peers::CommonResult<void> seal_for_peer(peers::PeerManager& manager, tunnel::ZCPacket& packet, std::uint32_t to_peer_id,
                                        const std::weak_ptr<global_ctx::GlobalCtx>& weak_ctx) {
  manager.mark_p2p_demand(to_peer_id);
  auto ctx = weak_ctx.lock();
  const bool p2p_only = ctx && ctx->flags_snapshot()->p2p_only();
  if (p2p_only && to_peer_id != manager.my_peer_id() && !manager.has_directly_connected_conn(to_peer_id)) {
    return velmora::err(common::CommonError(common::CommonError::RouteError{}));
  }
  return peers::PeerManager::try_compress_and_encrypt(manager.data_compress_algo(), manager.secure_mode(),
                                                      *manager.get_encryptor(), packet);
}

// The answer sent on the stack of the proxy's code that made it, while the send loop below waits: an echo reply
// then leaves from the thread that read it, with no turn of that loop. An answer whose connection cannot take it
// at once is declined (unchanged) and goes the loop's awaited way.
template <class Reply>
class AnswerSendTaker final : public velmora::async::PlainTaker<Reply> {
 public:
  using Took = typename velmora::async::PlainTaker<Reply>::Took;
  AnswerSendTaker(std::weak_ptr<peers::PeerManager> manager, bool latency_first,
                  std::weak_ptr<global_ctx::GlobalCtx> ctx, std::string_view target, asio::any_io_executor executor)
      : manager_(std::move(manager)),
        latency_first_(latency_first),
        ctx_(std::move(ctx)),
        target_(target),
        executor_(std::move(executor)) {}

  Took take(Reply& reply) override {
    auto manager = manager_.lock();
    if (!manager) return Took::Declined;  // the loop meets the gone manager and logs it
    auto packet = answer_packet(reply, latency_first_);
    if (auto sealed = seal_for_peer(*manager, packet, reply.to_peer_id, ctx_); !sealed) {
      VELMORA_LOG_ERROR(target_, "proxy answer to peer {} failed: {}", reply.to_peer_id, sealed.error().message());
      return Took::Done;
    }
    std::optional<peers::PeerManager::PendingIpSend> count_later;
    auto sent = manager->try_send_msg_now(packet, reply.to_peer_id, count_later);
    if (!sent) return Took::Declined;
    if (!*sent) {
      VELMORA_LOG_ERROR(target_, "proxy answer to peer {} failed: {}", reply.to_peer_id, sent->error().message());
    }
    if (count_later) {
      velmora::async::spawn_detached(executor_, count_sent(manager, std::move(*count_later)),
                                     "proxy answer count");
    }
    return Took::Done;
  }

 private:
  static asio::awaitable<void> count_sent(std::shared_ptr<peers::PeerManager> manager,
                                          peers::PeerManager::PendingIpSend count) {
    (void)co_await manager->finish_send_msg_by_ip(std::move(count));
  }

  std::weak_ptr<peers::PeerManager> manager_;
  bool latency_first_;
  std::weak_ptr<global_ctx::GlobalCtx> ctx_;
  std::string_view target_;
  asio::any_io_executor executor_;  // the send loop's
};

// A proxy's answers to the peers. Ends with the proxy's answers or with the peer manager.
template <class Reply>
asio::awaitable<void> replies_to_peers(velmora::async::Receiver<Reply> replies,
                                       std::weak_ptr<peers::PeerManager> weak_manager, bool latency_first,
                                       std::weak_ptr<global_ctx::GlobalCtx> weak_ctx, std::string_view target) {
  const auto executor = co_await asio::this_coro::executor;
  AnswerSendTaker<Reply> taker(weak_manager, latency_first, weak_ctx, target, executor);
  velmora::async::PlainTakerOffer<Reply> offer(replies, taker, executor);
  for (;;) {
    auto item = replies.try_recv();
    if (!item) {
      if (item.error().code == velmora::async::RecvErrc::closed) co_return;
      co_await replies.wait_nonempty();
      continue;
    }
    Reply& reply = item.value();
    auto manager = weak_manager.lock();
    if (!manager) {
      VELMORA_LOG_WARN(target, "peer manager is gone, proxy send loop exit");
      co_return;
    }
    auto packet = answer_packet(reply, latency_first);
    auto sealed = seal_for_peer(*manager, packet, reply.to_peer_id, weak_ctx);
    if (!sealed) {
      VELMORA_LOG_ERROR(target, "proxy answer to peer {} failed: {}", reply.to_peer_id, sealed.error().message());
      continue;
    }
    auto sending = manager->send_msg(std::move(packet), reply.to_peer_id);
    auto sent = co_await std::move(sending);
    if (!sent) VELMORA_LOG_ERROR(target, "proxy answer to peer {} failed: {}", reply.to_peer_id, sent.error().message());
  }
}

// The ICMP proxy's filter: echo requests it takes are sent from the raw socket or answered here.
class IcmpProxyPeerFilter final : public peers::PeerPacketFilter {
 public:
  explicit IcmpProxyPeerFilter(std::shared_ptr<gateway::IcmpProxy> proxy) : proxy_(std::move(proxy)) {}

  asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(tunnel::ZCPacket packet) override {
    if (take(packet)) co_return std::nullopt;
    co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  }
  peers::FilterStep try_process_now(tunnel::ZCPacket packet) override {
    peers::FilterStep step;
    if (!take(packet)) step.left = std::move(packet);
    return step;
  }

  // Only IPv4 ICMP is ever taken (the proxy's own first check): other packets pass by without the filter, on
  // whichever thread walks them.
  bool may_take(const tunnel::PeerManagerHeader& header, std::span<const std::uint8_t> ip) const override {
    (void)header;
    return gateway::is_ipv4_of_protocol(ip, 1);
  }

 private:
  bool take(tunnel::ZCPacket& packet) {
    auto parts = parts_of(packet);
    return parts && proxy_->offer_from_peer(parts->header, parts->ip);
  }
  std::shared_ptr<gateway::IcmpProxy> proxy_;
};

std::string ip_text(velmora::net::Ipv4Addr addr) { return velmora::net::to_string(addr); }

class TcpProxyListing final : public ::api::instance::TcpProxyRpc {
 public:
  explicit TcpProxyListing(std::weak_ptr<StackTcpProxy> proxy) : proxy_(std::move(proxy)) {}
  proto::RpcTask<::api::instance::ListTcpProxyEntryResponse> list_tcp_proxy_entry(
      proto::BaseController, ::api::instance::ListTcpProxyEntryRequest) override {
    auto proxy = proxy_.lock();
    co_return list_tcp_proxy_entries(proxy.get());
  }

 private:
  std::weak_ptr<StackTcpProxy> proxy_;
};

void set_endpoint(::common::SocketAddr& out, const gateway::Ipv4Endpoint& endpoint) {
  out.mutable_ipv4()->set_addr(endpoint.addr.to_u32());
  out.set_port(endpoint.port);
}

}  // namespace

::api::instance::ListTcpProxyEntryResponse list_tcp_proxy_entries(const StackTcpProxy* proxy) {
  ::api::instance::ListTcpProxyEntryResponse response;
  if (proxy == nullptr) return response;
  for (const auto& entry : proxy->tables().list()) {
    auto* out = response.add_entries();
    set_endpoint(*out->mutable_src(), entry->src);
    set_endpoint(*out->mutable_dst(), entry->real_dst);
    const auto since_epoch = entry->start_time_local.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    out->set_start_time(seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);
    out->set_state(static_cast<::api::instance::TcpProxyEntryState>(static_cast<int>(entry->state.load())));
    out->set_transport_type(static_cast<::api::instance::TcpProxyEntryTransportType>(0));
  }
  return response;
}

SubnetProxyComponent::SubnetProxyComponent(global_ctx::GlobalCtxPtr ctx, const PeerManagerPtr& peer_manager,
                                           asio::any_io_executor executor)
    : ctx_(std::move(ctx)), peer_manager_(peer_manager), executor_(std::move(executor)) {
  // The set follows the configuration from now on, started or not.
  tcp_cidrs_ = std::make_shared<gateway::CidrSet>([ctx = ctx_] { return ctx->config().get_proxy_cidrs(); });
  cidr_refresh_ = velmora::async::spawn(executor_, gateway::CidrSet::keep_current(tcp_cidrs_, ctx_->clock()),
                                        "tcp proxy cidr set");
  udp_cidrs_ = std::make_shared<gateway::CidrSet>([ctx = ctx_] { return ctx->config().get_proxy_cidrs(); });
  icmp_cidrs_ = std::make_shared<gateway::CidrSet>([ctx = ctx_] { return ctx->config().get_proxy_cidrs(); });
  icmp_cidr_refresh_ = velmora::async::spawn(
      executor_, gateway::CidrSet::keep_current(icmp_cidrs_, ctx_->clock()), "icmp proxy cidr set");
  udp_cidr_refresh_ = velmora::async::spawn(
      executor_, gateway::CidrSet::keep_current(udp_cidrs_, ctx_->clock()), "udp proxy cidr set");
}

SubnetProxyComponent::~SubnetProxyComponent() = default;

std::shared_ptr<::api::instance::TcpProxyRpc> SubnetProxyComponent::make_listing_service() const {
  return std::make_shared<TcpProxyListing>(tcp_);
}

asio_void SubnetProxyComponent::start(global_ctx::GlobalCtxPtr ctx, PeerManagerPtr peer_manager) {
  const bool no_networks = ctx->config().get_proxy_cidrs().empty();
  const auto flags = ctx->get_flags();
  const bool open_anyway = flags.enable_exit_node() || flags.no_tun();
  if ((no_networks || started_.load()) && !open_anyway) co_return VoidResult{};
  if (flags.proxy_forward_by_system() && !flags.no_tun()) co_return VoidResult{};
  // An exit node or a node without a device passes the guard again; its proxy runs already.
  if (started_.exchange(true)) co_return VoidResult{};

  if (!flags.use_smoltcp() && !flags.no_tun()) {
    // The kernel form needs a reader of the node's device, which this program does not have.
    VELMORA_LOG_WARN(kTarget, "the TCP proxy runs over the user-space stack: the node has no device to take the "
                              "kernel's replies from");
  }
  gateway::StackTcpProxyConfig config;
  config.nat.stack_mode = true;
  config.nat.local_port = 8899;
  // The stack's side of each connection: through the mesh a round trip takes a few hundred microseconds to a few
  // milliseconds under load, and the 16 KiB default (then the 128 KiB an unscaled-by-us window allows) capped a
  // connection there below the peers' own tunnel (measured by the subnet proxy benchmark).
  config.buffers = {1u << 20, 1u << 20};
  std::weak_ptr<global_ctx::GlobalCtx> weak_ctx = ctx;
  // Asked for on every packet through the proxy: the answer is kept, packed in one word with the versions it was
  // read under, and read again only after the flags or the addresses changed.
  auto kept = std::make_shared<KeptNatSettings>();
  kept->word.store(kNoKeptSettings);
  config.current_settings = [weak_ctx, kept](gateway::TcpNatSettings& settings) {
    auto live = weak_ctx.lock();
    if (!live) return;
    const std::uint64_t tag = settings_tag(*live);
    if (const auto word = kept->word.load(std::memory_order_acquire); word != kNoKeptSettings && (word >> 41) == tag) {
      unpack_settings(word, settings);
      return;
    }
    const auto now = live->flags_snapshot();
    settings.enable_exit_node = now->enable_exit_node();
    settings.no_tun = now->no_tun();
    if (auto ipv4 = live->get_ipv4()) {
      settings.virtual_ipv4 = ipv4->address;
      settings.virtual_prefix = ipv4->prefix_len;
    } else {
      settings.virtual_ipv4.reset();
    }
    kept->word.store(pack_settings(settings, tag), std::memory_order_release);
  };
  config.is_local_virtual_ip = [weak_ctx](velmora::net::Ipv4Addr addr) {
    auto live = weak_ctx.lock();
    return live && live->is_ip_local_virtual_ip(velmora::net::IpAddr(addr));
  };
  config.should_deny = [weak_ctx](const gateway::Ipv4Endpoint& dst) {
    auto live = weak_ctx.lock();
    return live && live->should_deny_proxy(velmora::net::SocketAddr{velmora::net::IpAddr(dst.addr), dst.port, 0},
                                           false);
  };
  config.on_connect_attempt = [weak_ctx](const gateway::Ipv4Endpoint& to, const gateway::Ipv4Endpoint& mapped) {
    auto live = weak_ctx.lock();
    if (!live) return;
    auto labels = stats::LabelSet()
                      .with_label_type(stats::LabelType::protocol("TCP"))
                      .with_label_type(stats::LabelType::dst_ip(ip_text(to.addr)))
                      .with_label_type(stats::LabelType::mapped_dst_ip(ip_text(mapped.addr)));
    live->stats().get_counter(stats::MetricName::TcpProxyConnect, std::move(labels)).inc();
  };
  auto cidrs = tcp_cidrs_;
  auto empty = [cidrs] { return cidrs->is_empty(); };
  gateway::ProxiedLookup contains = [cidrs](velmora::net::Ipv4Addr dst) { return cidrs->contains(dst); };
  auto starting = StackTcpProxy::start(executor_, std::move(config), std::move(empty), std::move(contains),
                                       ctx->clock());
  auto started = co_await std::move(starting);
  if (!started) {
    co_return velmora::err(common::Error::from_text("start tcp proxy failed: " + started.error().message));
  }
  tcp_ = std::move(started).value();
  stack_to_peers_ = velmora::async::spawn(executor_, stack_to_peers(tcp_->take_packets(), tcp_, peer_manager),
                                          "tcp proxy stack to peers");
  if (!peer_manager) co_return velmora::err(common::Error::from_static("peer manager is gone"));
  auto peer_side = std::make_shared<TcpProxyPeerFilter>(tcp_);
  auto adding_peer_side = peer_manager->add_packet_process_pipeline(std::move(peer_side));
  co_await std::move(adding_peer_side);
  auto nic_side = std::make_shared<TcpProxyNicFilter>(tcp_, peer_manager);
  auto adding_nic_side = peer_manager->add_nic_packet_process_pipeline(std::move(nic_side));
  co_await std::move(adding_nic_side);
  VELMORA_LOG_INFO(kTarget, "tcp proxy started over the user-space stack at {}:{}",
                   ip_text(gateway::kStackLocalAddress), 8899);

  // ICMP: a node with a device cannot do without its raw socket; one without answers its own address anyway.
  gateway::IcmpProxyConfig icmp_config;
  icmp_config.current_settings = [weak_ctx](gateway::IcmpProxySettings& settings) {
    auto live = weak_ctx.lock();
    if (!live) return;
    const auto now = live->flags_snapshot();
    settings.enable_exit_node = now->enable_exit_node();
    settings.no_tun = now->no_tun();
    if (auto ipv4 = live->get_ipv4()) settings.virtual_ipv4 = ipv4->address;
  };
  auto icmp_cidrs = icmp_cidrs_;
  icmp_ = gateway::IcmpProxy::start(
      executor_, std::move(icmp_config), [icmp_cidrs] { return icmp_cidrs->is_empty(); },
      [icmp_cidrs](velmora::net::Ipv4Addr dst) { return icmp_cidrs->contains(dst); }, ctx->clock());
  if (!icmp_->has_socket() && !flags.no_tun()) {
    const std::string error = "create icmp socket failed: " + icmp_->socket_error();
    VELMORA_LOG_ERROR(kIcmpTarget, "start icmp proxy failed: {}", error);
    co_return velmora::err(common::Error::from_text(error));
  }
  const bool latency_first = flags.latency_first() && !flags.p2p_only();
  icmp_to_peers_ = velmora::async::spawn(
      executor_, replies_to_peers(icmp_->take_replies(), peer_manager, latency_first, ctx, kIcmpTarget),
      "icmp proxy send loop");
  auto icmp_side = std::make_shared<IcmpProxyPeerFilter>(icmp_);
  auto adding_icmp_side = peer_manager->add_packet_process_pipeline(std::move(icmp_side));
  co_await std::move(adding_icmp_side);

  // UDP: registered last, so a peer's packet meets it first.
  gateway::UdpProxyConfig udp_config;
  udp_config.current_settings = [weak_ctx](gateway::UdpProxySettings& settings) {
    auto live = weak_ctx.lock();
    if (!live) return;
    const auto now = live->flags_snapshot();
    settings.enable_exit_node = now->enable_exit_node();
    settings.no_tun = now->no_tun();
    if (auto ipv4 = live->get_ipv4()) settings.virtual_ipv4 = ipv4->address;
  };
  udp_config.is_local_virtual_ip = [weak_ctx](velmora::net::Ipv4Addr addr) {
    auto live = weak_ctx.lock();
    return live && live->is_ip_local_virtual_ip(velmora::net::IpAddr(addr));
  };
  udp_config.should_deny = [weak_ctx](const gateway::UdpEndpoint& dst) {
    auto live = weak_ctx.lock();
    return live && live->should_deny_proxy(velmora::net::SocketAddr{velmora::net::IpAddr(dst.addr), dst.port, 0},
                                           true);
  };
  auto udp_cidrs = udp_cidrs_;
  udp_ = gateway::UdpProxy::start(
      executor_, std::move(udp_config), [udp_cidrs] { return udp_cidrs->is_empty(); },
      [udp_cidrs](velmora::net::Ipv4Addr dst) { return udp_cidrs->contains(dst); }, ctx->clock());
  udp_to_peers_ = velmora::async::spawn(
      executor_, replies_to_peers(udp_->take_replies(), peer_manager, latency_first, ctx, kUdpTarget),
      "udp proxy send loop");
  auto udp_side = std::make_shared<UdpProxyPeerFilter>(udp_);
  auto adding_udp_side = peer_manager->add_packet_process_pipeline(std::move(udp_side));
  co_await std::move(adding_udp_side);
  co_return VoidResult{};
}

}  // namespace tarnwick::instance

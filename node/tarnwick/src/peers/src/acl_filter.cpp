#include "tarnwick/peers/acl_filter.hpp"

#include "velmora/async/hazard_cell.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

namespace {

namespace asio = boost::asio;
using velmora::log::Level;

constexpr std::string_view kLogTarget = "tarnwick::peers::acl_filter";
constexpr auto kRecordLife = std::chrono::seconds(30);
enum LogKey : std::size_t { kUnreadable, kSpoofed, kLogKeys };

bool same_address(const asio::ip::address& a, const velmora::net::Ipv4Addr& b) {
  return a.is_v4() && a.to_v4().to_uint() == b.to_u32();
}

bool same_address(const asio::ip::address& a, const velmora::net::Ipv6Addr& b) {
  if (!a.is_v6()) return false;
  const auto bytes = a.to_v6().to_bytes();
  return std::equal(bytes.begin(), bytes.end(), b.octets.begin());
}

acl::PacketInfo to_packet_info(tunnel::PacketFlowInfo&& flow) {
  acl::PacketInfo p;
  p.src_groups = std::move(flow.src_groups);
  p.dst_groups = std::move(flow.dst_groups);
  p.packet_size = flow.payload_size;
  p.protocol = static_cast<std::int32_t>(flow.protocol);
  p.src_port = flow.src_port;
  p.dst_port = flow.dst_port;
  p.src_addr = flow.src_addr;
  p.dst_addr = flow.dst_addr;
  return p;
}

}  // namespace

FlowKey FlowKey::of(const acl::PacketInfo& p, bool reply) {
  FlowKey k;
  const auto sport = p.src_port.value_or(0);
  const auto dport = p.dst_port.value_or(0);
  if (reply) {
    k.flow.assign(p.dst_addr, dport, p.src_addr, sport);
  } else {
    k.flow.assign(p.src_addr, sport, p.dst_addr, dport);
  }
  const bool first_port = (reply ? p.dst_port : p.src_port).has_value();
  const bool second_port = (reply ? p.src_port : p.dst_port).has_value();
  k.protocol = acl::RuleCacheKey::protocol_of(p.protocol);
  k.ports = static_cast<std::uint8_t>((first_port ? 1 : 0) | (second_port ? 2 : 0));
  k.hash = acl::flow_hash(k.flow, (std::uint64_t{k.protocol} << 8) | k.ports);
  return k;
}

AclFilter::AclFilter(global_ctx::GlobalCtxPtr ctx, asio::any_io_executor executor, Lookups lookups)
    : ctx_(std::move(ctx)), executor_(std::move(executor)), lookups_(std::move(lookups)),
      allow_records_(std::make_shared<AllowRecords>(32)),
      log_(ctx_->clock(), std::chrono::seconds(10), kLogKeys) {}

AclFilter::~AclFilter() = default;

std::shared_ptr<AclFilter> AclFilter::create(global_ctx::GlobalCtxPtr ctx, asio::any_io_executor executor,
                                             Lookups lookups) {
  std::shared_ptr<AclFilter> filter(new AclFilter(std::move(ctx), std::move(executor), std::move(lookups)));
  filter->install(acl::AclProcessor::create(std::nullopt, std::nullopt, filter->executor_, filter->ctx_->clock()));
  std::weak_ptr<AclFilter> weak = filter;
  auto sweep = [](std::weak_ptr<AclFilter> w, velmora::async::Clock& clock) -> asio::awaitable<void> {
    for (;;) {
      {
        auto self = w.lock();
        if (!self) co_return;
        self->sweep_allow_records_once();
      }
      co_await clock.sleep_for(kRecordLife);
    }
  };
  filter->sweep_task_ = velmora::async::spawn(filter->executor_, sweep(weak, filter->ctx_->clock()), "acl allow records");
  return filter;
}

void AclFilter::install(acl::AclProcessorPtr next) {
  acl::AclProcessor* raw = next.get();
  auto previous = processor_.exchange(std::move(next), std::memory_order_acq_rel);
  current_.store(raw, std::memory_order_seq_cst);
  if (previous) {
    std::lock_guard lock(retired_mutex_);
    retired_.push_back(std::move(previous));
  }
  release_retired();
}

void AclFilter::release_retired() {
  std::vector<acl::AclProcessorPtr> free;
  {
    std::lock_guard lock(retired_mutex_);
    // A packet that protected a processor before this fence is seen below; one that protects later finds the
    // current one changed and takes the new one.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::erase_if(retired_, [&](acl::AclProcessorPtr& p) {
      if (velmora::async::hazard_protects(p.get())) return false;
      free.push_back(std::move(p));
      return true;
    });
  }
  // Released here, outside the lock (on the executor: their maintenance tasks end with them).
}

void AclFilter::sweep_allow_records_once() {
  release_retired();
  const auto now = ctx_->clock().now();
  (void)allow_records_->retain(
      [&](const FlowKey&, velmora::async::MonoTime& seen) { return seen > now || now - seen < kRecordLife; });
}

void AclFilter::reload_rules(const std::optional<::acl::Acl>& acl) {
  allow_records_->clear();
  if (!acl) {
    enabled_.store(false, std::memory_order_release);
    return;
  }
  auto current = processor();
  install(acl::AclProcessor::create(acl, current->tables(), executor_, ctx_->clock()));
  enabled_.store(true, std::memory_order_release);
  VELMORA_LOG_INFO(kLogTarget, "ACL rules hot reloaded with preserved state (lock-free)");
}

bool AclFilter::refresh_allow_record(const FlowKey& key, velmora::async::MonoTime now) {
  // The coarse clock moves once a tick while a flow sends many packets: a record that already says `now` needs no
  // exclusive lock.
  bool present = false;
  bool current = false;
  (void)allow_records_->read(key, [&](const velmora::async::MonoTime& seen) {
    present = true;
    current = seen == now;
  });
  if (!present) return false;
  if (current) return true;
  return allow_records_->update(key, [&](velmora::async::MonoTime& seen) { seen = now; });
}

acl::ChainType AclFilter::receive_chain(const asio::ip::address& dst) const {
  if (auto v4 = ctx_->get_ipv4(); v4 && same_address(dst, v4->address)) return acl::ChainType::Inbound;
  if (dst.is_v6()) {
    if (auto v6 = ctx_->get_ipv6(); v6 && same_address(dst, v6->address)) return acl::ChainType::Inbound;
    if (auto pub = ctx_->get_public_ipv6_lease_addr(); pub && same_address(dst, pub->address)) {
      return acl::ChainType::Inbound;
    }
  }
  return acl::ChainType::Forward;
}

void AclFilter::count_verdict(acl::Action action, acl::ChainType chain, acl::AclCounters& counters) const {
  using K = acl::AclStatKey;
  // Per chain: Total, Allowed, Dropped, Noop.
  struct Keys {
    K total, allowed, dropped, noop;
  };
  static constexpr Keys kInbound{K::InboundPacketsTotal, K::InboundPacketsAllowed, K::InboundPacketsDropped,
                                 K::InboundPacketsNoop};
  static constexpr Keys kOutbound{K::OutboundPacketsTotal, K::OutboundPacketsAllowed, K::OutboundPacketsDropped,
                                  K::OutboundPacketsNoop};
  static constexpr Keys kForward{K::ForwardPacketsTotal, K::ForwardPacketsAllowed, K::ForwardPacketsDropped,
                                 K::ForwardPacketsNoop};
  static constexpr Keys kUnknown{K::UnknownPacketsTotal, K::UnknownPacketsAllowed, K::UnknownPacketsDropped,
                                 K::UnknownPacketsNoop};
  const Keys& keys = chain == acl::ChainType::Inbound    ? kInbound
                     : chain == acl::ChainType::Outbound ? kOutbound
                     : chain == acl::ChainType::Forward  ? kForward
                                                         : kUnknown;
  switch (action) {
    case acl::Action::Noop:
      counters.increment({K::PacketsNoop, keys.noop, K::PacketsTotal, keys.total});
      VELMORA_LOG_TRACE(kLogTarget, "ACL: No operation");
      break;
    case acl::Action::Allow:
      counters.increment({K::PacketsAllowed, keys.allowed, K::PacketsTotal, keys.total});
      VELMORA_LOG_TRACE(kLogTarget, "ACL: Packet allowed");
      break;
    default:
      counters.increment({K::PacketsDropped, keys.dropped, K::PacketsTotal, keys.total});
      VELMORA_LOG_DEBUG(kLogTarget, "ACL: Packet dropped");
      break;
  }
}

bool AclFilter::filter_packet(const tunnel::ZCPacket& packet, Way way) {
  if (!enabled_.load(std::memory_order_acquire)) return true;
  const auto header = packet.peer_manager_header();
  if (!header || header->packet_type != static_cast<std::uint8_t>(tunnel::PacketType::Data)) return true;
  // Protected for this call: a reload meanwhile retires the processor but keeps it until the cell lets go.
  velmora::async::HazardCell& cell = velmora::async::this_thread_hazard_cell();
  velmora::async::HazardRelease release(cell);
  acl::AclProcessor* processor = current_.load(std::memory_order_acquire);
  for (;;) {
    cell.protected_record.store(processor, std::memory_order_seq_cst);
    acl::AclProcessor* again = current_.load(std::memory_order_seq_cst);
    if (again == processor) break;
    processor = again;
  }
  // The route's group lookups cost two map reads (and allocations for unknown peers) a packet: only rules that
  // name groups need them.
  static const tunnel::PeerGroupsLookup kNoGroups;
  auto flow = tunnel::parse_ip_flow(packet, processor->uses_groups() ? lookups_.groups : kNoGroups);
  if (!flow) {
    // Logged once per interval: a peer sending such packets would otherwise flood the log.
    if (velmora::log::enabled(Level::Warn, kLogTarget) && log_.tick(kUnreadable)) {
      VELMORA_LOG_WARN(kLogTarget, "Failed to extract packet info from {} packet, header: {}",
                       way == Way::Send ? "outbound" : "inbound", tunnel::debug_string(*header));
    }
    return true;
  }
  const acl::PacketInfo info = to_packet_info(std::move(*flow));
  const acl::ChainType chain = way == Way::Send ? acl::ChainType::Outbound : receive_chain(info.dst_addr);
  auto& counters = *processor->tables().counters;

  if (way == Way::Receive && lookups_.virtual_owner) {
    if (auto owner = lookups_.virtual_owner(info.src_addr); owner && *owner != header->from_peer_id) {
      count_verdict(acl::Action::Drop, chain, counters);
      log_.event(kSpoofed, Level::Warn, kLogTarget, "ACL: Dropping packet with a source owned by another peer", [&] {
        return std::vector<velmora::log::Field>{{"src", info.src_addr.to_string()},
                                                {"owner", std::to_string(*owner)},
                                                {"from_peer_id", std::to_string(header->from_peer_id)}};
      });
      return false;
    }
  }

  // One clock read a packet: the rule cache's last use and the allow record's time.
  const auto now = ctx_->clock().coarse_now();
  const acl::Action action = processor->process_packet(info, chain, now);
  count_verdict(action, chain, counters);
  if (action == acl::Action::Drop) {
    if (chain != acl::ChainType::Outbound) {
      const FlowKey key = FlowKey::of(info, false);
      if (refresh_allow_record(key, now)) {
        VELMORA_LOG_TRACE(kLogTarget,
                          "ACL: Allowing {} packet from {} to {} because of existing allow record, chain_type: {}",
                          acl::protocol_name(info.protocol), info.src_addr.to_string(), info.dst_addr.to_string(),
                          acl::chain_name(chain));
        return true;
      }
    }
    VELMORA_LOG_TRACE(kLogTarget, "ACL: Dropping {} packet from {} to {}, chain_type: {}",
                      acl::protocol_name(info.protocol), info.src_addr.to_string(), info.dst_addr.to_string(),
                      acl::chain_name(chain));
    return false;
  }
  if (chain == acl::ChainType::Outbound) {
    const FlowKey reply = FlowKey::of(info, true);
    if (!refresh_allow_record(reply, now)) {
      (void)allow_records_->insert(reply, now);
    }
  }
  return true;
}

}  // namespace tarnwick::peers

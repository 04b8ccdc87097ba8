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

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The 16 bytes of a key's address place, written as two words (the key is hashed by word loads right after).
void put_bytes(std::array<std::uint8_t, 16>& out, const std::uint8_t* address, std::size_t length) {
  std::uint64_t words[2] = {0, 0};
  std::memcpy(words, address, length);
  std::memcpy(out.data(), words, 16);
}

asio::ip::address address_in(const std::array<std::uint8_t, 16>& bytes, bool v6) {
  if (v6) return asio::ip::address_v6(bytes);
  return asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
}
asio::ip::address source_address(const acl::ConnKey& k) { return address_in(k.src, k.src_v6); }
asio::ip::address destination_address(const acl::ConnKey& k) { return address_in(k.dst, k.dst_v6); }

acl::FlowFacts facts_of(const acl::PacketInfo& p) {
  acl::FlowFacts f;
  f.flow.assign(p.src_addr, p.src_port.value_or(0), p.dst_addr, p.dst_port.value_or(0));
  f.protocol = p.protocol;
  f.src_port = p.src_port.has_value();
  f.dst_port = p.dst_port.has_value();
  f.packet_size = p.packet_size;
  return f;
}


}  // namespace

bool read_flow_facts(const tunnel::ZCPacket& packet, acl::FlowFacts& f) {
  const std::size_t off = tunnel::payload_offset(packet.kind());
  const auto all = packet.bytes();
  if (all.size() < off || all.size() - off < 20) return false;
  const std::uint8_t* ip = all.data() + off;
  const std::size_t avail = all.size() - off;
  f.packet_size = avail;
  const std::uint8_t version = ip[0] >> 4;
  std::uint8_t proto = 0;
  std::size_t transport_begin = 0;
  std::size_t transport_end = 0;
  if (version == 4) {
    const std::size_t ihl = std::size_t(ip[0] & 0x0f) * 4;
    const std::size_t h = ihl < 20 ? 20 : ihl;
    put_bytes(f.flow.src, ip + 12, 4);
    put_bytes(f.flow.dst, ip + 16, 4);
    f.flow.src_v6 = false;
    f.flow.dst_v6 = false;
    proto = ip[9];
    const std::size_t total = be16(ip + 2);
    transport_begin = h;
    transport_end = total < ihl ? h : std::min(avail, total - ihl + h);
  } else if (version == 6) {
    if (avail < 40) return false;
    put_bytes(f.flow.src, ip + 8, 16);
    put_bytes(f.flow.dst, ip + 24, 16);
    f.flow.src_v6 = true;
    f.flow.dst_v6 = true;
    proto = ip[6];
    transport_begin = 40;
    transport_end = std::min(avail, std::size_t(40) + be16(ip + 4));
  } else {
    return false;
  }
  const std::size_t transport_len = transport_end > transport_begin ? transport_end - transport_begin : 0;
  const std::uint8_t* transport = ip + transport_begin;
  using P = tunnel::FlowProtocol;
  P protocol = P::Other;
  bool ports = false;
  if (proto == 17) {
    if (transport_len < 8) return false;
    protocol = P::Udp;
    ports = true;
  } else if (proto == 6) {
    if (transport_len < 20) return false;
    protocol = P::Tcp;
    ports = true;
  } else if (proto == 1) {
    protocol = P::Icmp;
  } else if (proto == 58) {
    protocol = P::IcmpV6;
  }
  f.flow.src_port = ports ? be16(transport) : 0;
  f.flow.dst_port = ports ? be16(transport + 2) : 0;
  f.src_port = ports;
  f.dst_port = ports;
  f.protocol = static_cast<std::int32_t>(protocol);
  return true;
}

namespace {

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

std::uint64_t next_filter_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The allow record this thread last found or set, and the tick it then said: a packet of the same flow within the
// same tick finds the record saying that tick already (unless the records were emptied since), so it needs no
// look-up.
struct RecordMemo {
  std::uint64_t filter = 0;  // none
  std::uint64_t generation = 0;
  velmora::async::MonoTime now{};
  FlowKey key;
};
RecordMemo& this_thread_record_memo() {
  static thread_local RecordMemo memo;
  return memo;
}

}  // namespace

FlowKey FlowKey::of(const acl::FlowFacts& p, bool reply) {
  FlowKey k = unhashed(p, reply);
  k.seal();
  return k;
}

void FlowKey::seal() { hash = acl::flow_hash(flow, (std::uint64_t{protocol} << 8) | ports); }

bool FlowKey::same_flow(const FlowKey& o) const {
  return flow == o.flow && protocol == o.protocol && ports == o.ports;
}

FlowKey FlowKey::unhashed(const acl::FlowFacts& p, bool reply) {
  FlowKey k;
  if (reply) {
    k.flow.src = p.flow.dst;
    k.flow.dst = p.flow.src;
    k.flow.src_port = p.flow.dst_port;
    k.flow.dst_port = p.flow.src_port;
    k.flow.src_v6 = p.flow.dst_v6;
    k.flow.dst_v6 = p.flow.src_v6;
  } else {
    k.flow = p.flow;
  }
  const bool first_port = reply ? p.dst_port : p.src_port;
  const bool second_port = reply ? p.src_port : p.dst_port;
  k.protocol = acl::RuleCacheKey::protocol_of(p.protocol);
  k.ports = static_cast<std::uint8_t>((first_port ? 1 : 0) | (second_port ? 2 : 0));
  return k;
}

FlowKey FlowKey::of(const acl::PacketInfo& p, bool reply) { return of(facts_of(p), reply); }

AclFilter::AclFilter(global_ctx::GlobalCtxPtr ctx, asio::any_io_executor executor, Lookups lookups)
    : ctx_(std::move(ctx)), id_(next_filter_id()), executor_(std::move(executor)), lookups_(std::move(lookups)),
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
  const std::size_t removed = allow_records_->retain(
      [&](const FlowKey&, velmora::async::MonoTime& seen) { return seen > now || now - seen < kRecordLife; });
  if (removed > 0) records_changed();
}

void AclFilter::reload_rules(const std::optional<::acl::Acl>& acl) {
  // Memos made before are stale from the first bump; one made while the shards empty, from the second.
  records_changed();
  allow_records_->clear();
  records_changed();
  if (!acl) {
    enabled_.store(false, std::memory_order_release);
    return;
  }
  auto current = processor();
  install(acl::AclProcessor::create(acl, current->tables(), executor_, ctx_->clock()));
  enabled_.store(true, std::memory_order_release);
  VELMORA_LOG_INFO(kLogTarget, "ACL rules hot reloaded with preserved state (lock-free)");
}

bool AclFilter::refresh_allow_record(FlowKey& key, velmora::async::MonoTime now) {
  // The coarse clock moves once a tick while a flow sends many packets: a record that already says `now` needs no
  // exclusive lock.
  RecordMemo& memo = this_thread_record_memo();
  if (memo.filter == id_ && memo.now == now && memo.key.same_flow(key) &&
      memo.generation == records_generation_.load(std::memory_order_acquire)) {
    return true;
  }
  key.seal();
  const std::uint64_t generation = records_generation_.load(std::memory_order_acquire);
  bool present = false;
  bool current = false;
  (void)allow_records_->read(key, [&](const velmora::async::MonoTime& seen) {
    present = true;
    current = seen == now;
  });
  if (!present) return false;
  if (!current && !allow_records_->update(key, [&](velmora::async::MonoTime& seen) { seen = now; })) return false;
  remember_record(key, now, generation);
  return true;
}

void AclFilter::remember_record(const FlowKey& key, velmora::async::MonoTime now, std::uint64_t generation) const {
  RecordMemo& memo = this_thread_record_memo();
  memo.filter = id_;
  memo.generation = generation;
  memo.now = now;
  memo.key = key;
}

acl::ChainType AclFilter::receive_chain(const acl::ConnKey& flow) const {
  const OwnAddresses& own = own_addresses();
  if (!flow.dst_v6) {
    std::uint32_t dst = 0;
    std::memcpy(&dst, flow.dst.data(), 4);
    return own.has_v4 && dst == own.v4 ? acl::ChainType::Inbound : acl::ChainType::Forward;
  }
  if ((own.has_v6 && flow.dst == own.v6) || (own.has_public_v6 && flow.dst == own.public_v6)) {
    return acl::ChainType::Inbound;
  }
  return acl::ChainType::Forward;
}

const AclFilter::OwnAddresses& AclFilter::own_addresses() const {
  static thread_local OwnAddresses own;
  const std::uint64_t version = ctx_->own_addresses_version();
  if (own.filter == id_ && own.version == version) return own;
  // Read after the version: a change meanwhile moves the version on again, and the next packet reads anew.
  OwnAddresses fresh;
  fresh.filter = id_;
  fresh.version = version;
  if (auto v4 = ctx_->get_ipv4()) {
    fresh.has_v4 = true;
    std::memcpy(&fresh.v4, v4->address.octets.data(), 4);
  }
  if (auto v6 = ctx_->get_ipv6()) {
    fresh.has_v6 = true;
    fresh.v6 = v6->address.octets;
  }
  if (auto pub = ctx_->get_public_ipv6_lease_addr()) {
    fresh.has_public_v6 = true;
    fresh.public_v6 = pub->address.octets;
  }
  own = fresh;
  return own;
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

[[gnu::hot]] bool AclFilter::filter_packet(const tunnel::ZCPacket& packet, Way way) {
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
  // Rules that name groups need the route's group lookups (two map reads, and allocations for unknown peers) and
  // the full record; without them the flow is read from the header straight into the keys.
  std::optional<acl::PacketInfo> info;
  acl::FlowFacts facts;
  bool readable = false;
  if (processor->uses_groups()) {
    if (auto flow = tunnel::parse_ip_flow(packet, lookups_.groups)) {
      info = to_packet_info(std::move(*flow));
      facts = facts_of(*info);
      readable = true;
    }
  } else {
    readable = read_flow_facts(packet, facts);
  }
  if (!readable) {
    // Logged once per interval: a peer sending such packets would otherwise flood the log.
    if (velmora::log::enabled(Level::Warn, kLogTarget) && log_.tick(kUnreadable)) {
      VELMORA_LOG_WARN(kLogTarget, "Failed to extract packet info from {} packet, header: {}",
                       way == Way::Send ? "outbound" : "inbound", tunnel::debug_string(*header));
    }
    return true;
  }
  const acl::ChainType chain = way == Way::Send ? acl::ChainType::Outbound : receive_chain(facts.flow);
  auto& counters = *processor->tables().counters;

  if (way == Way::Receive && lookups_.virtual_owner) {
    const asio::ip::address src = info ? info->src_addr : source_address(facts.flow);
    if (auto owner = lookups_.virtual_owner(src); owner && *owner != header->from_peer_id) {
      count_verdict(acl::Action::Drop, chain, counters);
      log_.event(kSpoofed, Level::Warn, kLogTarget, "ACL: Dropping packet with a source owned by another peer", [&] {
        return std::vector<velmora::log::Field>{{"src", src.to_string()},
                                                {"owner", std::to_string(*owner)},
                                                {"from_peer_id", std::to_string(header->from_peer_id)}};
      });
      return false;
    }
  }

  // One clock read a packet: the rule cache's last use and the allow record's time.
  const auto now = ctx_->clock().coarse_now();
  const acl::Action action =
      info ? processor->process_packet(*info, chain, now) : processor->process_flow(facts, chain, now);
  count_verdict(action, chain, counters);
  if (action == acl::Action::Drop) {
    if (chain != acl::ChainType::Outbound) {
      FlowKey key = FlowKey::unhashed(facts, false);
      if (refresh_allow_record(key, now)) {
        VELMORA_LOG_TRACE(kLogTarget,
                          "ACL: Allowing {} packet from {} to {} because of existing allow record, chain_type: {}",
                          acl::protocol_name(facts.protocol), source_address(facts.flow).to_string(),
                          destination_address(facts.flow).to_string(), acl::chain_name(chain));
        return true;
      }
    }
    VELMORA_LOG_TRACE(kLogTarget, "ACL: Dropping {} packet from {} to {}, chain_type: {}",
                      acl::protocol_name(facts.protocol), source_address(facts.flow).to_string(),
                      destination_address(facts.flow).to_string(), acl::chain_name(chain));
    return false;
  }
  if (chain == acl::ChainType::Outbound) {
    FlowKey reply = FlowKey::unhashed(facts, true);
    if (!refresh_allow_record(reply, now)) {  // sealed it
      const std::uint64_t generation = records_generation_.load(std::memory_order_acquire);
      (void)allow_records_->insert(reply, now);
      remember_record(reply, now, generation);
    }
  }
  return true;
}

}  // namespace tarnwick::peers

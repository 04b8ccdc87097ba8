/*
 * Redirects a peer's IPv4 TCP packets to a local listener by rewriting them in place, and gives
 * the listener's replies back the address and port the peer dialled. rewrite_from_peer records a
 * half-open entry, keyed by source endpoint, for an opening SYN; rewrite_from_nic looks up the
 * entry by the reply's destination. TcpNatTables keeps half-open and connected entries in two maps
 * under one mutex and hands them out as shared pointers, so an entry can outlive its removal.
 * PendingSocket separately passes one file descriptor from a setter to a taker through an atomic.
 */
#include "tarnwick/gateway/tcp_nat.hpp"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace tarnwick::gateway {
namespace {

using velmora::net::Ipv4Addr;

constexpr std::uint8_t kTcp = 6;
constexpr std::size_t kMinIpv4Header = 20;
constexpr std::size_t kMinTcpHeader = 20;

std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
Ipv4Addr load_addr(const std::uint8_t* p) { return Ipv4Addr{{p[0], p[1], p[2], p[3]}}; }
void store_addr(std::uint8_t* p, Ipv4Addr addr) { std::memcpy(p, addr.octets.data(), 4); }

// The IPv4 header and TCP segment of a packet, when it is IPv4 TCP with room for both minimal headers. The
// segment ends at the total length or the buffer, whichever is shorter.
struct TcpView {
  std::size_t ihl = 0;
  std::size_t tcp_length = 0;
};
std::optional<TcpView> tcp_view(std::span<const std::uint8_t> ip) {
  if (ip.size() < kMinIpv4Header || (ip[0] >> 4) != 4 || ip[9] != kTcp) return std::nullopt;
  // The low nibble counts 32-bit words, so 5 means 20 bytes; smaller values are rejected below
  // because the addresses would then lie outside the header.
  const std::size_t ihl = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
  if (ihl < kMinIpv4Header || ihl > ip.size()) return std::nullopt;
  std::size_t end = load_be16(&ip[2]);
  if (end > ip.size()) end = ip.size();
  // With a 60-byte buffer, a total length of 40 and a 20-byte header, the segment is 20 bytes and
  // the trailing 20 are ignored. Passing this test lets callers index the first 20 bytes of the
  // segment freely.
  if (end < ihl + kMinTcpHeader) return std::nullopt;
  return TcpView{ihl, end - ihl};
}

// `sum` plus the big-endian 16-bit words of `bytes` (an odd last byte as a high half), folded to 16 bits. Every
// segment through the proxy is summed whole, so this takes 64 bits a step: the words are added as this machine
// loads them and the folded sum turned to network order at the end (a one's complement sum of byte-swapped words
// is the byte-swapped sum, and 2^16 and 2^32 are both 1 modulo 0xFFFF, so the grouping does not change it).
std::uint32_t sum_words(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  // Four sums at once, so the additions do not wait on one another; 32-bit halves into 64 bits never carry out.
  std::uint64_t lanes[4] = {};
  while (left >= 32) {
    for (int lane = 0; lane < 4; ++lane) {
      std::uint64_t word;
      std::memcpy(&word, p + 8 * lane, sizeof word);
      lanes[lane] += (word & 0xFFFFFFFFu) + (word >> 32);
    }
    p += 32;
    left -= 32;
  }
  std::uint64_t wide = 0;
  for (std::uint64_t lane : lanes) wide += (lane & 0xFFFFFFFFu) + (lane >> 32);
  while (left >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    wide += (word & 0xFFFFFFFFu) + (word >> 32);
    p += 8;
    left -= 8;
  }
  // Zero padding makes an odd last byte the first byte of its word, hence the high half in network
  // order. With nothing left over this adds zero.
  std::uint8_t tail[8] = {};
  if (left > 0) std::memcpy(tail, p, left);
  std::uint64_t word;
  std::memcpy(&word, tail, sizeof word);
  wide += (word & 0xFFFFFFFFu) + (word >> 32);
  wide = (wide & 0xFFFFFFFFu) + (wide >> 32);
  wide = (wide & 0xFFFFFFFFu) + (wide >> 32);
  // One pass can still carry: 0x1FFFE becomes 0xFFFF, but 0x1FFFF becomes 0x10000 and needs the
  // second pass to reach 1.
  wide = (wide & 0xFFFFu) + (wide >> 16);
  wide = (wide & 0xFFFFu) + (wide >> 16);
  auto folded = static_cast<std::uint32_t>(wide);
  if constexpr (std::endian::native == std::endian::little) {
    // Bytes 12 34 load here as 0x3412 and are swapped back to 0x1234. The caller's sum is already
    // a plain number, so it is added only after the swap.
    folded = ((folded & 0xFFu) << 8) | (folded >> 8);
  }
  sum += folded;
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}
std::uint16_t finish(std::uint32_t sum) { return static_cast<std::uint16_t>(~sum & 0xFFFF); }

Ipv4Addr network_of(Ipv4Addr addr, std::uint8_t prefix) {
  if (prefix >= 32) return addr;
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return Ipv4Addr::from_u32(addr.to_u32() & mask);
}

// The local listener's address: fixed in stack mode, the node's virtual IPv4 in kernel mode.
struct LocalAddress {
  Ipv4Addr addr;
  std::uint8_t prefix = 0;
};
// Empty in kernel mode while the node has no virtual IPv4; both rewrites then leave the packet
// alone.
std::optional<LocalAddress> local_address(const TcpNatSettings& settings) {
  if (settings.stack_mode) return LocalAddress{kStackLocalAddress, kStackLocalPrefix};
  if (!settings.virtual_ipv4) return std::nullopt;
  return LocalAddress{*settings.virtual_ipv4, settings.virtual_prefix};
}

// rewrite_from_peer overwrites an accepted type with 1 once the destination qualifies, so 18 and
// 19 do not survive that point.
bool is_proxied_type(std::uint8_t type) { return type == 1 || type == 18 || type == 19; }

}  // namespace

std::string to_string(const Ipv4Endpoint& endpoint) {
  const auto& o = endpoint.addr.octets;
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
         std::to_string(o[3]) + ":" + std::to_string(endpoint.port);
}

// Keyed with a random key per process: peers choose the source addresses and ports, and an unkeyed hash (the
// standard library's is the identity for integers) would let them pile every entry into one bucket.
std::size_t Ipv4EndpointHash::operator()(const Ipv4Endpoint& endpoint) const noexcept {
  // Initialised once, even with concurrent first calls, and unchanged afterwards, as entries
  // already in a map depend on it. The process aborts rather than hash without a working random
  // source.
  static const std::array<unsigned char, crypto_shorthash_KEYBYTES> key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    if (sodium_init() < 0) std::abort();
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::array<unsigned char, 6> bytes{};
  std::memcpy(bytes.data(), endpoint.addr.octets.data(), 4);
  bytes[4] = static_cast<unsigned char>(endpoint.port >> 8);
  bytes[5] = static_cast<unsigned char>(endpoint.port);
  std::array<unsigned char, crypto_shorthash_BYTES> hash{};
  crypto_shorthash(hash.data(), bytes.data(), bytes.size(), key.data());
  std::size_t out = 0;
  // Copies the smaller of the two sizes, so a 32-bit size_t takes only the first four hash bytes.
  std::memcpy(&out, hash.data(), sizeof(out) <= hash.size() ? sizeof(out) : hash.size());
  return out;
}

const char* to_string(NatEntryState state) {
  switch (state) {
    case NatEntryState::Unknown: return "Unknown";
    case NatEntryState::SynReceived: return "SynReceived";
    case NatEntryState::ConnectingDst: return "ConnectingDst";
    case NatEntryState::Connected: return "Connected";
    case NatEntryState::Closed: return "Closed";
    case NatEntryState::ClosingSrc: return "ClosingSrc";
    case NatEntryState::ClosingDst: return "ClosingDst";
  }
  return "Unknown";
}

// Closes a descriptor that was set but not taken. The kEmpty and kTaken markers have to be
// negative for this test to tell them from a descriptor.
PendingSocket::~PendingSocket() {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) ::close(fd);
}

// Takes ownership of fd whatever the outcome: if the slot was already filled or taken, fd is
// closed and false returned, so the caller must not use it afterwards.
bool PendingSocket::set(int fd, int failed_with) {
  failed_with_.store(failed_with, std::memory_order_relaxed);  // published by the exchange below
  int expected = kEmpty;
  if (fd_.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) return true;
  ::close(fd);
  return false;
}

// Returns -1 both when nothing was set and when the descriptor is already gone. The slot stays at
// kTaken, so a later set() fails and closes its descriptor instead of leaving it unclaimed.
int PendingSocket::take() {
  const int fd = fd_.exchange(kTaken, std::memory_order_acq_rel);
  return fd >= 0 ? fd : -1;
}

NatDstEntryPtr NatDstEntry::make(Ipv4Endpoint src, Ipv4Endpoint real_dst, Ipv4Endpoint mapped_dst,
                                 std::chrono::steady_clock::time_point now) {
  auto entry = std::make_shared<NatDstEntry>();
  entry->id = velmora::random_uuid_v4();
  entry->src = src;
  entry->real_dst = real_dst;
  entry->mapped_dst = mapped_dst;
  // The caller's steady clock reading is what sweep_syn ages against, so wall clock changes do not
  // expire entries.
  entry->start_time = now;
  entry->start_time_local = std::chrono::system_clock::now();
  return entry;
}

std::string debug_string(const NatDstEntry& entry) {
  return "NatDstEntry { id: " + velmora::uuid_text(entry.id) + ", src: " + to_string(entry.src) +
         ", real_dst: " + to_string(entry.real_dst) + ", mapped_dst: " + to_string(entry.mapped_dst) +
         ", state: " + to_string(entry.state.load()) + " }";
}

// A repeated SYN from the same source replaces the entry and hands the old one back without
// changing its state. Only a new source counts against the bound, evicting the oldest entry when
// full.
TcpNatTables::SynInsert TcpNatTables::insert_syn(NatDstEntryPtr entry) {
  std::lock_guard lock(mutex_);
  const Ipv4Endpoint key = entry->src;
  // Read before the moves below leave entry null. The order queue uses this pointer only for
  // comparison and does not keep the entry alive.
  const NatDstEntry* raw = entry.get();
  SynInsert result{true, nullptr, nullptr};
  auto found = syn_entries_.find(key);
  if (found != syn_entries_.end()) {
    result.old_entry = std::move(found->second);
    found->second = std::move(entry);
  } else {
    if (max_syn_entries_ == 0) return SynInsert{};
    if (syn_entries_.size() >= max_syn_entries_) result.evicted = evict_oldest_syn_locked();
    syn_entries_.emplace(key, std::move(entry));
  }
  syn_order_.push_back(SynRecord{key, raw});
  // Replaced and taken entries leave stale records in the queue. With 10 live entries the 85th
  // record triggers a cleanup, so the queue stays proportional to the table.
  if (syn_order_.size() > 2 * syn_entries_.size() + 64) compact_syn_order_locked();
  return result;
}

// The caller holds mutex_. The entry is marked Closed so that others still holding it can see it
// is gone; null means no record matched a live entry.
NatDstEntryPtr TcpNatTables::evict_oldest_syn_locked() {
  while (!syn_order_.empty()) {
    const SynRecord oldest = syn_order_.front();
    syn_order_.pop_front();
    auto it = syn_entries_.find(oldest.src);
    // Skips records whose entry was taken, swept or replaced. Without the pointer comparison, the
    // old record of a source that sent a second SYN would evict its newest entry.
    if (it == syn_entries_.end() || it->second.get() != oldest.entry) continue;
    NatDstEntryPtr gone = std::move(it->second);
    syn_entries_.erase(it);
    gone->state.store(NatEntryState::Closed);
    syn_evicted_.fetch_add(1, std::memory_order_relaxed);
    return gone;
  }
  return nullptr;
}

void TcpNatTables::compact_syn_order_locked() {
  std::erase_if(syn_order_, [this](const SynRecord& record) {
    auto it = syn_entries_.find(record.src);
    return it == syn_entries_.end() || it->second.get() != record.entry;
  });
}

// Connected entries win when both maps hold the source, which happens when a new SYN arrives while
// the earlier connection is not yet Closed.
NatDstEntryPtr TcpNatTables::find(const Ipv4Endpoint& src) const {
  std::lock_guard lock(mutex_);
  if (auto it = conn_entries_.find(src); it != conn_entries_.end()) return it->second;
  if (auto it = syn_entries_.find(src); it != syn_entries_.end()) return it->second;
  return nullptr;
}

NatDstEntryPtr TcpNatTables::find_syn(const Ipv4Endpoint& src) const {
  std::lock_guard lock(mutex_);
  auto it = syn_entries_.find(src);
  return it == syn_entries_.end() ? nullptr : it->second;
}

// Matches the entry itself, not just its endpoint, so the holder of a replaced entry gets false
// and the newer one stays. Its order record remains until skipped or compacted.
bool TcpNatTables::take_syn(const NatDstEntry& entry) {
  std::lock_guard lock(mutex_);
  auto it = syn_entries_.find(entry.src);
  if (it == syn_entries_.end() || it->second.get() != &entry) return false;
  syn_entries_.erase(it);
  return true;
}

void TcpNatTables::insert_conn(NatDstEntryPtr entry) {
  std::lock_guard lock(mutex_);
  const Ipv4Endpoint key = entry->src;
  conn_entries_.insert_or_assign(key, std::move(entry));
}

// The identity check keeps the late removal of an old connection from erasing a newer one that
// reuses the same source endpoint.
void TcpNatTables::remove_conn(const NatDstEntry& entry) {
  std::lock_guard lock(mutex_);
  auto it = conn_entries_.find(entry.src);
  if (it != conn_entries_.end() && it->second.get() == &entry) conn_entries_.erase(it);
}

// A live connection is left in place. Dropping a Closed one lets find() reach the half-open entry
// that a reused source endpoint is about to get.
bool TcpNatTables::retire_closed_conn(const Ipv4Endpoint& src) {
  std::lock_guard lock(mutex_);
  auto it = conn_entries_.find(src);
  if (it == conn_entries_.end() || it->second->state.load() != NatEntryState::Closed) return false;
  conn_entries_.erase(it);
  return true;
}

std::size_t TcpNatTables::sweep_syn(std::chrono::steady_clock::time_point now,
                                    const std::function<void(const NatDstEntry&)>& expired) {
  std::vector<NatDstEntryPtr> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto it = syn_entries_.begin(); it != syn_entries_.end();) {
      // An entry exactly kSynEntryLifetime old survives, as does one stamped later than now.
      if (now > it->second->start_time && now - it->second->start_time > kSynEntryLifetime) {
        it->second->state.store(NatEntryState::Closed);
        gone.push_back(std::move(it->second));
        it = syn_entries_.erase(it);
      } else {
        ++it;
      }
    }
    // Asks the map to fit its bucket count to the entries left, so a burst of SYNs need not leave
    // a large table behind.
    syn_entries_.rehash(0);
    compact_syn_order_locked();
  }
  // Reported outside the lock: the callback logs.
  if (expired) {
    for (const auto& entry : gone) expired(*entry);
  }
  return gone.size();
}

// A snapshot of the membership only: the entries are shared, so their states can change
// afterwards, and one source can appear twice, half-open and connected.
std::vector<NatDstEntryPtr> TcpNatTables::list() const {
  std::lock_guard lock(mutex_);
  std::vector<NatDstEntryPtr> out;
  out.reserve(syn_entries_.size() + conn_entries_.size());
  for (const auto& [src, entry] : syn_entries_) out.push_back(entry);
  for (const auto& [src, entry] : conn_entries_) out.push_back(entry);
  return out;
}

std::size_t TcpNatTables::syn_count() const {
  std::lock_guard lock(mutex_);
  return syn_entries_.size();
}

std::size_t TcpNatTables::conn_count() const {
  std::lock_guard lock(mutex_);
  return conn_entries_.size();
}

void recompute_ipv4_tcp_checksums(std::span<std::uint8_t> ip) {
  const auto view = tcp_view(ip);
  if (!view) return;
  std::uint8_t* tcp = ip.data() + view->ihl;
  // Each checksum field lies inside the range it covers, so it must be zero while that range is
  // summed.
  store_be16(tcp + 16, 0);
  // The pseudo-header: both addresses, the protocol and the segment length. For a bare 20-byte
  // segment the last two add 6 + 20 = 26.
  std::uint32_t pseudo = sum_words(ip.subspan(12, 8), 0);
  pseudo += kTcp;
  pseudo += static_cast<std::uint32_t>(view->tcp_length);
  store_be16(tcp + 16, finish(sum_words(std::span<const std::uint8_t>(tcp, view->tcp_length), pseudo)));
  store_be16(&ip[10], 0);
  store_be16(&ip[10], finish(sum_words(ip.first(view->ihl), 0)));
}

// Tests that fail before the type byte is overwritten leave header and packet untouched. Later
// early returns have changed that byte but not the IP packet, and the verdict becomes Rewritten
// only at the end.
PeerSideResult rewrite_from_peer(std::span<std::uint8_t, kPeerHeaderSize> header, std::span<std::uint8_t> ip,
                                 const TcpNatSettings& settings, bool cidr_set_empty, const ProxiedLookup& contains,
                                 TcpNatTables& tables, std::chrono::steady_clock::time_point now) {
  PeerSideResult result;
  if (cidr_set_empty && !settings.enable_exit_node && !settings.no_tun) return result;
  const auto local = local_address(settings);
  if (!local) return result;
  const std::uint8_t type = header[8];
  const std::uint8_t flags = header[9];
  if (!is_proxied_type(type) || (flags & kNoProxyMark) != 0) return result;
  const auto view = tcp_view(ip);
  if (!view) return result;

  const Ipv4Addr dst = load_addr(&ip[16]);
  std::optional<Ipv4Addr> real = contains ? contains(dst) : std::nullopt;
  const bool exit_marked = (flags & kExitNodeMark) != 0;
  const bool own_address = settings.no_tun && settings.virtual_ipv4 && dst == *settings.virtual_ipv4;
  if (!real && !exit_marked && !own_address) return result;
  if (!real) real = dst;

  header[8] = 1;  // plain data from here on, whether proxied or passed
  std::uint8_t* tcp = ip.data() + view->ihl;
  const Ipv4Endpoint src{load_addr(&ip[12]), load_be16(tcp)};
  const std::uint16_t dst_port = load_be16(tcp + 2);
  const std::uint32_t from_peer = std::uint32_t{header[0]} | (std::uint32_t{header[1]} << 8) |
                                  (std::uint32_t{header[2]} << 16) | (std::uint32_t{header[3]} << 24);
  const NatDstEntryPtr known = tables.find(src);
  // A source endpoint belongs to the peer that opened it. Another peer sending from the same
  // address and port can neither join the connection nor replace its entry.
  if (known && known->from_peer_id != from_peer) return result;
  // SYN without ACK opens a connection: flags 0x02 match, while a SYN-ACK, 0x12, does not.
  if ((tcp[13] & 0x12) == 0x02) {
    if (known) (void)tables.retire_closed_conn(src);
    auto entry = NatDstEntry::make(src, Ipv4Endpoint{*real, dst_port}, Ipv4Endpoint{dst, dst_port}, now);
    // Set before insert_syn publishes the entry, since other threads can find it from then on.
    entry->from_peer_id = from_peer;
    auto inserted = tables.insert_syn(entry);
    if (!inserted.recorded) return result;  // past the bound of half-open entries: not redirected
    result.new_syn = std::move(entry);
    result.old_entry = std::move(inserted.old_entry);
  } else if (!known) {
    return result;
  }

  if (!settings.stack_mode && src.addr == local->addr) {
    store_addr(&ip[12], network_of(local->addr, local->prefix));
  }
  store_addr(&ip[16], local->addr);
  store_be16(tcp + 2, settings.local_port);
  recompute_ipv4_tcp_checksums(ip);
  result.verdict = PeerSideResult::Verdict::Rewritten;
  return result;
}

// Returns false with header and packet unchanged unless the packet comes from the listener's
// address and port and its destination has an entry.
bool rewrite_from_nic(std::span<std::uint8_t, kPeerHeaderSize> header, std::span<std::uint8_t> ip,
                      const TcpNatSettings& settings, const TcpNatTables& tables, std::uint32_t own_peer_id) {
  const auto local = local_address(settings);
  if (!local) return false;
  const auto view = tcp_view(ip);
  if (!view || load_addr(&ip[12]) != local->addr) return false;
  std::uint8_t* tcp = ip.data() + view->ihl;
  if (load_be16(tcp) != settings.local_port) return false;

  // A reply's destination is the source endpoint the entry was recorded under.
  Ipv4Endpoint key{load_addr(&ip[16]), load_be16(tcp + 2)};
  bool loop_back = false;
  if (!settings.stack_mode && key.addr == network_of(local->addr, local->prefix)) {
    key.addr = local->addr;
    loop_back = true;
  }
  const NatDstEntryPtr entry = tables.find(key);
  if (!entry) return false;

  // rewrite_from_peer passes over marked packets, so a reply is not proxied a second time.
  header[9] = static_cast<std::uint8_t>(header[9] | kNoProxyMark);
  if (loop_back) {
    // Bytes 4 to 7 take this node's own peer id, low byte first, as the connection began here.
    for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<std::uint8_t>(own_peer_id >> (8 * i));
    store_addr(&ip[16], local->addr);
  }
  // The peer must see the address it dialled, not the translated one, or its TCP would not match
  // the reply to the connection. Both recorded destinations share one port.
  store_addr(&ip[12], entry->mapped_dst.addr);
  store_be16(tcp, entry->real_dst.port);
  recompute_ipv4_tcp_checksums(ip);
  return true;
}

}  // namespace tarnwick::gateway

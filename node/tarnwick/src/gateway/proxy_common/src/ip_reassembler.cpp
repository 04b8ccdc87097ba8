/*
 * Puts fragmented IPv4 datagrams back together and, the other way, cuts a payload into IPv4
 * packets. add_fragment() files each piece under source, destination and identification, and
 * returns the payload once the pieces fill the total length. datagrams_, by_age_, per_source_ and
 * bytes_ describe the same records and must change together under mutex_, which erase(), touch()
 * and make_room() expect their caller to hold. compose_ipv4_packets() uses ones_complement_sum()
 * for its header checksums and shares no state with the reassembler.
 */
#include "tarnwick/gateway/ip_reassembler.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tarnwick::gateway {
namespace {

constexpr std::size_t kIpv4Header = 20;
constexpr std::uint32_t kMaxDatagram = 65'535;

}  // namespace

IpReassembler::IpReassembler(ReassemblyLimits limits, velmora::async::Clock& clock)
    : limits_(limits), clock_(clock) {}

// The one place a record leaves, so that all four members stay in step. The map entry goes last
// because the other steps still read its key, time and size.
void IpReassembler::erase(std::map<Key, Datagram>::iterator it) {
  by_age_.erase({it->second.last_update, it->first});
  bytes_ -= it->second.held;
  auto source = per_source_.find(std::get<0>(it->first));
  if (source != per_source_.end() && --source->second == 0) per_source_.erase(source);
  datagrams_.erase(it);
}

void IpReassembler::touch(std::map<Key, Datagram>::iterator it, velmora::async::MonoTime now) {
  // The age entry is found by its old time, so it has to go before last_update changes.
  by_age_.erase({it->second.last_update, it->first});
  it->second.last_update = now;
  by_age_.insert({now, it->first});
}

// Evicts the datagrams longest without a fragment until length more bytes fit, passing over keep,
// the one being added to. With a bound of 3000, 3000 held and 400 wanted, one victim of 1000 is
// enough. A length above the whole bound is refused before anything is evicted.
bool IpReassembler::make_room(std::size_t length, const Key& keep) {
  if (length > limits_.bytes) return false;
  auto oldest = by_age_.begin();
  while (bytes_ + length > limits_.bytes && oldest != by_age_.end()) {
    if (oldest->second == keep) {
      ++oldest;
      continue;
    }
    auto victim = datagrams_.find(oldest->second);
    // Step on first: erase() removes the victim's by_age_ entry, which would invalidate the
    // iterator.
    ++oldest;
    erase(victim);
    ++counters_.evicted;
  }
  return bytes_ + length <= limits_.bytes;
}

std::optional<std::vector<std::uint8_t>> IpReassembler::add_fragment(velmora::net::Ipv4Addr source,
                                                                     velmora::net::Ipv4Addr destination,
                                                                     std::span<const std::uint8_t> packet) {
  std::lock_guard lock(mutex_);
  if (packet.size() < kIpv4Header) {
    ++counters_.malformed;
    return std::nullopt;
  }
  // The low nibble counts 4-byte words, so 0x46 gives 24 bytes; values under 5 are raised to 20.
  const std::size_t header = std::max<std::size_t>(std::size_t{packet[0] & 0x0fu} * 4, kIpv4Header);
  const std::size_t total = (std::size_t{packet[2]} << 8) | packet[3];
  // The declared payload must be there in full (link padding after it is not part of the packet).
  if (total < header || total > packet.size()) {
    ++counters_.malformed;
    return std::nullopt;
  }
  const std::uint32_t length = static_cast<std::uint32_t>(total - header);
  const std::uint16_t id = static_cast<std::uint16_t>((packet[4] << 8) | packet[5]);
  // The 13-bit offset counts units of 8 bytes: bytes 0x01 0x00 mean 256 units, or 2048 bytes.
  const std::uint32_t offset = ((std::uint32_t{packet[6]} & 0x1fu) << 8 | packet[7]) * 8;
  const bool more = (packet[6] & 0x20) != 0;
  // The largest offset is 65,528, so a last piece of 16 bytes there would end at 65,544 and is
  // refused.
  if (offset + length > kMaxDatagram) {
    ++counters_.malformed;
    return std::nullopt;
  }
  const velmora::async::MonoTime now = clock_.now();
  const Key key{source.to_u32(), destination.to_u32(), id};
  auto it = datagrams_.find(key);
  if (it == datagrams_.end()) {
    // The lookup inserts a zero count for a new source, which the refusal below has to take out
    // again.
    auto& of_source = per_source_[source.to_u32()];
    // A first fragment refused leaves no record: an empty one would wait out the time-out unbounded by the bytes.
    if (of_source >= limits_.datagrams_per_source || !make_room(length, key)) {
      if (auto unused = per_source_.find(source.to_u32()); unused != per_source_.end() && unused->second == 0) {
        per_source_.erase(unused);
      }
      ++counters_.over_limit;
      return std::nullopt;
    }
    // Looked up afresh, as make_room() may have evicted this source's last datagram and its count
    // with it, leaving of_source dangling.
    ++per_source_[source.to_u32()];
    it = datagrams_.emplace(key, Datagram{}).first;
    it->second.last_update = now;
    by_age_.insert({now, key});
  }
  Datagram& datagram = it->second;
  // Two ranges overlap when either one starts inside the other. With 0..16 held, a piece at 8 is
  // refused and a piece at 16 is kept.
  const bool overlaps = std::any_of(datagram.pieces.begin(), datagram.pieces.end(), [&](const Piece& piece) {
    const auto piece_end = piece.offset + static_cast<std::uint32_t>(piece.data.size());
    return (piece.offset <= offset && offset < piece_end) || (offset <= piece.offset && piece.offset < offset + length);
  });
  if (overlaps) {
    ++counters_.overlapping;
  } else if (datagram.pieces.size() >= limits_.fragments_per_datagram || !make_room(length, key)) {
    ++counters_.over_limit;
  } else {
    if (!more) datagram.total_length = offset + length;
    datagram.pieces.push_back(Piece{offset, std::vector<std::uint8_t>(packet.begin() + static_cast<std::ptrdiff_t>(header),
                                                                      packet.begin() + static_cast<std::ptrdiff_t>(total))});
    datagram.held += length;
    bytes_ += length;
  }
  // Kept pieces never overlap, so comparing the byte sum with the total is enough to notice a gap.
  // A refused fragment also gets here and still refreshes the age of its datagram.
  if (!datagram.total_length || datagram.held != *datagram.total_length) {
    touch(it, now);
    return std::nullopt;
  }
  // The sum matches the total; a piece that ends past it (a later piece without more-fragments moved the total
  // down) makes the datagram unusable.
  const std::uint32_t whole = *datagram.total_length;
  std::vector<std::uint8_t> out(whole, 0);
  bool consistent = true;
  for (const Piece& piece : datagram.pieces) {
    if (piece.offset + piece.data.size() > whole) {
      consistent = false;
      break;
    }
    std::copy(piece.data.begin(), piece.data.end(), out.begin() + piece.offset);
  }
  // Only after the copy, since datagram and its pieces live in the erased record.
  erase(it);
  if (!consistent) {
    ++counters_.inconsistent;
    return std::nullopt;
  }
  ++counters_.completed;
  return out;
}

std::size_t IpReassembler::remove_expired() {
  std::lock_guard lock(mutex_);
  const velmora::async::MonoTime now = clock_.now();
  std::size_t removed = 0;
  for (auto it = datagrams_.begin(); it != datagrams_.end();) {
    const auto next = std::next(it);
    // The difference is taken only when now is later, and a datagram aged exactly the time-out
    // stays.
    if (now > it->second.last_update && now - it->second.last_update > limits_.timeout) {
      erase(it);
      ++removed;
    }
    it = next;
  }
  counters_.expired += removed;
  return removed;
}

std::size_t IpReassembler::pending() const {
  std::lock_guard lock(mutex_);
  return datagrams_.size();
}

std::size_t IpReassembler::pending_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

ReassemblyCounters IpReassembler::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

// Returns the folded sum without inverting it; a caller that wants a checksum applies ~. start is
// a sum in network order, such as that of a pseudo-header, and is added after the byte swap.
std::uint16_t ones_complement_sum(std::span<const std::uint8_t> bytes, std::uint32_t start) {
  // The sum of the 16-bit words as they lie in memory, 8 bytes a step (a datagram's sum was a twentieth of the
  // forward's CPU two bytes a step), then turned into network order: one's-complement sums commute with the swap.
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    // Adding 32-bit halves keeps the result, since folding brings the upper 16 bits down later:
    // 0x00020003 folds to 5.
    sum += (word & 0xffff'ffffu) + (word >> 32);
  }
  if (i + 4 <= n) {
    std::uint32_t word;
    std::memcpy(&word, p + i, 4);
    sum += word;
    i += 4;
  }
  if (i + 2 <= n) {
    std::uint16_t word;
    std::memcpy(&word, p + i, 2);
    sum += word;
    i += 2;
  }
  if (i < n) {
    // The odd last byte is a word's high byte, zero-padded.
    const std::uint16_t word = std::endian::native == std::endian::little ? std::uint16_t{p[i]}
                                                                           : static_cast<std::uint16_t>(p[i] << 8);
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  std::uint64_t total = sum;
  if constexpr (std::endian::native == std::endian::little) {
    total = ((sum & 0xff) << 8) | (sum >> 8);
  }
  total += start;
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  return static_cast<std::uint16_t>(total);
}

// The payload must start at buffer byte 20, and each header is written in place just before its
// piece, over the tail of the piece before. So pieces go out in ascending order, and sink must be
// done with the span when it returns. piece_size must be above zero, and a multiple of 8 if the
// payload is split.
void compose_ipv4_packets(std::span<std::uint8_t> buffer, std::size_t payload_length, std::size_t piece_size,
                          velmora::net::Ipv4Addr source, velmora::net::Ipv4Addr destination, std::uint8_t protocol,
                          std::uint16_t identification,
                          const std::function<void(std::span<const std::uint8_t>)>& sink) {
  // Rounds up: 3000 bytes in pieces of 1200 make 3, starting at 0, 1200 and 2400. An empty payload
  // still gives one packet, a bare header.
  const std::size_t pieces = payload_length == 0 ? 1 : (payload_length + piece_size - 1) / piece_size;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t start = piece_size * i;
    const std::size_t length = std::min(payload_length, start + piece_size) - start;
    std::uint8_t* h = buffer.data() + start;  // the 20 bytes before payload byte `start`
    const std::size_t total = kIpv4Header + length;
    h[0] = 0x45;
    h[1] = 0;
    h[2] = static_cast<std::uint8_t>(total >> 8);
    h[3] = static_cast<std::uint8_t>(total);
    h[4] = static_cast<std::uint8_t>(identification >> 8);
    h[5] = static_cast<std::uint8_t>(identification);
    std::uint16_t flags_offset = 0x4000;
    // A split packet drops don't-fragment, and all pieces but the last carry more-fragments. The
    // second piece of 1200 has offset 1200 / 8 = 150.
    if (pieces > 1) flags_offset = static_cast<std::uint16_t>((i + 1 < pieces ? 0x2000 : 0) | (start / 8));
    h[6] = static_cast<std::uint8_t>(flags_offset >> 8);
    h[7] = static_cast<std::uint8_t>(flags_offset);
    h[8] = 32;
    h[9] = protocol;
    // The checksum is computed with its own field zero.
    h[10] = h[11] = 0;
    std::memcpy(h + 12, source.octets.data(), 4);
    std::memcpy(h + 16, destination.octets.data(), 4);
    const std::uint16_t checksum = static_cast<std::uint16_t>(~ones_complement_sum({h, kIpv4Header}));
    h[10] = static_cast<std::uint8_t>(checksum >> 8);
    h[11] = static_cast<std::uint8_t>(checksum);
    sink(std::span<const std::uint8_t>(h, total));
  }
}

}  // namespace tarnwick::gateway

#include "velmora/testing/tun_offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "velmora/base/byte_order.hpp"

namespace velmora::testing {
namespace {

constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::size_t kIpv4HeaderMin = 20;
constexpr std::size_t kIpv6HeaderSize = 40;
constexpr std::size_t kTcpHeaderMin = 20;
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::uint8_t kTcpCwr = 0x80;
// A super-packet's IP length field has 16 bits.
constexpr std::size_t kMaxSuperPacket = 65535;
// Runs looked at for a segment's flow: the few flows of one burst.
constexpr std::size_t kRunsSearched = 8;

using velmora::load_be16;
using velmora::load_be32;
using velmora::load_le16;
using velmora::store_be16;
using velmora::store_be32;
using velmora::store_le16;

std::uint16_t add16(std::uint16_t a, std::uint16_t b) {
  std::uint32_t s = std::uint32_t(a) + b;
  return static_cast<std::uint16_t>((s & 0xFFFF) + (s >> 16));
}

// The pseudo-header sum of a TCP segment of `tcp_length` bytes behind the IP header at `ip`.
std::uint16_t pseudo_header_sum(const std::uint8_t* ip, bool ipv6, std::size_t tcp_length) {
  std::uint16_t sum = 0;
  if (ipv6) {
    sum = ones_complement_sum(std::span(ip + 8, 32));
    sum = add16(sum, static_cast<std::uint16_t>(tcp_length >> 16));
  } else {
    sum = ones_complement_sum(std::span(ip + 12, 8));
  }
  sum = add16(sum, static_cast<std::uint16_t>(tcp_length));
  return add16(sum, kProtocolTcp);
}

std::uint16_t finished(std::uint16_t sum) { return static_cast<std::uint16_t>(~sum); }

// A TCP packet's layout, read from its IP and TCP headers. `strict`: only what may join a super-packet (IPv4
// without options or fragments, IPv6 without extension headers, lengths that match the packet).
struct TcpLayout {
  bool ipv6 = false;
  std::size_t ip_size = 0;
  std::size_t tcp_size = 0;
};

std::optional<TcpLayout> tcp_layout(std::span<const std::uint8_t> p) {
  TcpLayout l;
  if (p.size() < kIpv4HeaderMin) return std::nullopt;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    l.ip_size = std::size_t(p[0] & 0x0F) * 4;
    if (l.ip_size < kIpv4HeaderMin || l.ip_size > p.size() || p[9] != kProtocolTcp) return std::nullopt;
  } else if (version == 6) {
    if (p.size() < kIpv6HeaderSize || p[6] != kProtocolTcp) return std::nullopt;
    l.ipv6 = true;
    l.ip_size = kIpv6HeaderSize;
  } else {
    return std::nullopt;
  }
  if (p.size() < l.ip_size + kTcpHeaderMin) return std::nullopt;
  l.tcp_size = std::size_t(p[l.ip_size + 12] >> 4) * 4;
  if (l.tcp_size < kTcpHeaderMin || l.ip_size + l.tcp_size > p.size()) return std::nullopt;
  return l;
}

bool same_flow(std::span<const std::uint8_t> a, const TcpLayout& la, std::span<const std::uint8_t> b,
               const TcpLayout& lb) {
  if (la.ipv6 != lb.ipv6) return false;
  const bool addresses = la.ipv6 ? std::memcmp(a.data() + 8, b.data() + 8, 32) == 0
                                 : std::memcmp(a.data() + 12, b.data() + 12, 8) == 0;
  return addresses && std::memcmp(a.data() + la.ip_size, b.data() + lb.ip_size, 4) == 0;
}

// Whether the segment may travel inside a super-packet at all.
bool coalescable(std::span<const std::uint8_t> p, const TcpLayout& l) {
  if (l.ipv6) {
    if (kIpv6HeaderSize + load_be16(p.data() + 4) != p.size()) return false;
  } else {
    if (l.ip_size != kIpv4HeaderMin || load_be16(p.data() + 2) != p.size()) return false;
    if ((load_be16(p.data() + 6) & 0x3FFF) != 0) return false;  // MF or a fragment offset
    if (ones_complement_sum(p.first(l.ip_size)) != 0xFFFF) return false;
  }
  const std::uint8_t* tcp = p.data() + l.ip_size;
  if ((tcp[12] & 0x0F) != 0) return false;  // reserved bits and the nonce bit
  const std::uint8_t flags = tcp[13];
  if ((flags & kTcpAck) == 0 || (flags & ~(kTcpAck | kTcpPsh)) != 0) return false;
  if (p.size() == l.ip_size + l.tcp_size) return false;  // no payload
  const std::size_t tcp_length = p.size() - l.ip_size;
  const std::uint16_t sum = ones_complement_sum(p.subspan(l.ip_size), pseudo_header_sum(p.data(), l.ipv6, tcp_length));
  return sum == 0xFFFF;
}

// Whether `next` continues the run whose first segment is `first`: every header field but the lengths, the IPv4
// id, the checksums, the sequence number and PSH equal.
bool same_headers(std::span<const std::uint8_t> first, std::span<const std::uint8_t> next, const TcpLayout& l) {
  const std::uint8_t* a = first.data();
  const std::uint8_t* b = next.data();
  if (l.ipv6) {
    if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 2) != 0) return false;
  } else {
    if (std::memcmp(a, b, 2) != 0 || std::memcmp(a + 6, b + 6, 4) != 0) return false;
  }
  const std::uint8_t* ta = a + l.ip_size;
  const std::uint8_t* tb = b + l.ip_size;
  return std::memcmp(ta + 8, tb + 8, 5) == 0 && (ta[13] | kTcpPsh) == (tb[13] | kTcpPsh) &&
         std::memcmp(ta + 14, tb + 14, 2) == 0 && std::memcmp(ta + 18, tb + 18, l.tcp_size - 18) == 0;
}

}  // namespace

VirtioNetHeader VirtioNetHeader::read(const std::uint8_t* bytes) {
  VirtioNetHeader h;
  h.flags = bytes[0];
  h.gso_type = bytes[1];
  h.hdr_len = load_le16(bytes + 2);
  h.gso_size = load_le16(bytes + 4);
  h.csum_start = load_le16(bytes + 6);
  h.csum_offset = load_le16(bytes + 8);
  return h;
}

void VirtioNetHeader::write(std::uint8_t* bytes) const {
  bytes[0] = flags;
  bytes[1] = gso_type;
  store_le16(bytes + 2, hdr_len);
  store_le16(bytes + 4, gso_size);
  store_le16(bytes + 6, csum_start);
  store_le16(bytes + 8, csum_offset);
}

std::uint16_t ones_complement_sum(std::span<const std::uint8_t> bytes, std::uint16_t initial) {
  // The one's complement sum does not depend on byte order (RFC 1071): words are summed as they lie in memory, 32
  // bits at a time into 64 (no carry is lost below 2^32 words), folded, and turned into network order once.
  std::uint64_t sum = 0;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
#if defined(__SSE2__)
  // Every packet's payload passes here on both sides of the lab's TUN bridge (a segment cut from a super-packet,
  // and each segment checked before it is coalesced again): four 32-bit words at a time, widened into two lanes of
  // 64 bits, in two independent sums (a run of 2^32 blocks could not carry out of them).
  if (n >= 32) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, b = zero;
    for (; n >= 32; p += 32, n -= 32) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      a = _mm_add_epi64(a, _mm_add_epi64(_mm_unpacklo_epi32(x, zero), _mm_unpackhi_epi32(x, zero)));
      b = _mm_add_epi64(b, _mm_add_epi64(_mm_unpacklo_epi32(y, zero), _mm_unpackhi_epi32(y, zero)));
    }
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(a, b));
    // Each lane is below 2^35 per block; folding both to 32 bits before adding keeps the total exact.
    for (std::uint64_t lane : lanes) sum += (lane & 0xFFFFFFFFu) + (lane >> 32);
  }
#endif
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    sum += (w & 0xFFFFFFFFu) + (w >> 32);
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    std::uint16_t w = 0;  // the odd byte, padded with a zero byte behind it
    std::memcpy(&w, p, 1);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  auto folded = static_cast<std::uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<std::uint16_t>((folded >> 8) | (folded << 8));
  return add16(folded, initial);
}

Result<TunReadSplit, TunOffloadError> TunReadSplit::parse(std::span<const std::uint8_t> frame) {
  if (frame.size() < kVirtioNetHeaderSize) {
    return err(TunOffloadError{TunOffloadErrorKind::TooShort, "read shorter than the virtio-net header"});
  }
  TunReadSplit s;
  s.header_ = VirtioNetHeader::read(frame.data());
  s.packet_ = frame.subspan(kVirtioNetHeaderSize);
  const std::size_t size = s.packet_.size();
  if (s.header_.gso_type == kVirtioGsoNone) {
    if ((s.header_.flags & kVirtioNeedsChecksum) != 0 &&
        (s.header_.csum_start >= size || std::size_t(s.header_.csum_start) + s.header_.csum_offset + 2 > size)) {
      return err(TunOffloadError{TunOffloadErrorKind::BadChecksumPlace, "checksum field beyond the packet"});
    }
    return s;
  }
  if (s.header_.gso_type != kVirtioGsoTcpV4 && s.header_.gso_type != kVirtioGsoTcpV6) {
    return err(TunOffloadError{TunOffloadErrorKind::UnknownGsoType,
                               "segmentation kind " + std::to_string(s.header_.gso_type) + " was not offered"});
  }
  const auto layout = tcp_layout(s.packet_);
  if (!layout || layout->ipv6 != (s.header_.gso_type == kVirtioGsoTcpV6)) {
    return err(TunOffloadError{TunOffloadErrorKind::NotTcp, "TCP super-packet without readable IP and TCP headers"});
  }
  s.segmented_ = true;
  s.ipv6_ = layout->ipv6;
  s.ip_header_size_ = layout->ip_size;
  s.headers_size_ = layout->ip_size + layout->tcp_size;
  s.segment_size_ = s.header_.gso_size;
  const std::size_t payload = size - s.headers_size_;
  if (s.segment_size_ == 0 || payload == 0) {
    return err(TunOffloadError{TunOffloadErrorKind::BadSegmentSize, "TCP super-packet without segment size or payload"});
  }
  s.count_ = (payload + s.segment_size_ - 1) / s.segment_size_;
  return s;
}

std::size_t TunReadSplit::size_of(std::size_t index) const {
  if (!segmented_) return packet_.size();
  const std::size_t payload = packet_.size() - headers_size_;
  return headers_size_ + std::min(segment_size_, payload - index * segment_size_);
}

void TunReadSplit::write(std::size_t index, std::span<std::uint8_t> out) const {
  if (!segmented_) {
    // A read of the header alone is an empty packet, whose buffer may have no storage: memcpy must not see it.
    if (!packet_.empty()) std::memcpy(out.data(), packet_.data(), packet_.size());
    if ((header_.flags & kVirtioNeedsChecksum) != 0) {
      // The field holds the pseudo-header sum; the sum over the rest completes it (0 is sent as 0xFFFF, as the
      // kernel's own software checksum does).
      const std::uint16_t sum = finished(ones_complement_sum(out.subspan(header_.csum_start)));
      store_be16(out.data() + header_.csum_start + header_.csum_offset, sum == 0 ? 0xFFFF : sum);
    }
    return;
  }
  const std::size_t chunk = size_of(index) - headers_size_;
  std::memcpy(out.data(), packet_.data(), headers_size_);
  std::memcpy(out.data() + headers_size_, packet_.data() + headers_size_ + index * segment_size_, chunk);
  std::uint8_t* ip = out.data();
  std::uint8_t* tcp = ip + ip_header_size_;
  const std::size_t tcp_length = headers_size_ - ip_header_size_ + chunk;
  if (ipv6_) {
    store_be16(ip + 4, static_cast<std::uint16_t>(tcp_length));
  } else {
    store_be16(ip + 2, static_cast<std::uint16_t>(headers_size_ + chunk));
    store_be16(ip + 4, static_cast<std::uint16_t>(load_be16(ip + 4) + index));
    store_be16(ip + 10, 0);
    store_be16(ip + 10, finished(ones_complement_sum(std::span<const std::uint8_t>(ip, ip_header_size_))));
  }
  store_be32(tcp + 4, static_cast<std::uint32_t>(load_be32(tcp + 4) + index * segment_size_));
  if (index + 1 != count_) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~(kTcpFin | kTcpPsh));
  if (index != 0) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~kTcpCwr);
  store_be16(tcp + kTcpChecksumOffset, 0);
  const std::uint16_t sum =
      ones_complement_sum(std::span<const std::uint8_t>(tcp, tcp_length), pseudo_header_sum(ip, ipv6_, tcp_length));
  store_be16(tcp + kTcpChecksumOffset, finished(sum));
}

void TunWriteCoalescer::add(std::span<const std::uint8_t> packet) {
  const auto layout = tcp_layout(packet);
  const bool joins = layout && coalescable(packet, *layout);
  if (layout) {
    // The newest open run of this flow: the segment extends it, or ends it so that nothing later overtakes it.
    std::size_t searched = 0;
    for (auto run = runs_.rbegin(); run != runs_.rend() && searched < kRunsSearched; ++run) {
      if (!run->open) continue;
      ++searched;
      const TcpLayout first{run->ipv6, run->ip_size, run->tcp_size};
      if (!same_flow(run->first, first, packet, *layout)) continue;
      const std::size_t payload = packet.size() - layout->ip_size - layout->tcp_size;
      const std::size_t total = run->payload_total + payload + run->tcp_size + (run->ipv6 ? 0 : run->ip_size);
      const std::uint8_t* tcp = packet.data() + layout->ip_size;
      if (joins && layout->ip_size == run->ip_size && layout->tcp_size == run->tcp_size &&
          load_be32(tcp + 4) == run->next_seq && payload <= run->segment && total <= kMaxSuperPacket &&
          same_headers(run->first, packet, *layout)) {
        Write& w = writes_[run->write];
        w.pieces.push_back(packet.subspan(layout->ip_size + layout->tcp_size));
        ++w.packets;
        run->next_seq += static_cast<std::uint32_t>(payload);
        run->payload_total += payload;
        run->push = (tcp[13] & kTcpPsh) != 0;
        if (payload < run->segment || run->push) finish(*run);
        return;
      }
      finish(*run);
      break;
    }
  }
  Write w;
  w.packets = 1;
  if (!joins) {
    w.pieces.push_back(packet);
    writes_.push_back(std::move(w));
    return;
  }
  Run run;
  run.write = writes_.size();
  run.first = packet;
  run.ipv6 = layout->ipv6;
  run.ip_size = layout->ip_size;
  run.tcp_size = layout->tcp_size;
  run.segment = packet.size() - layout->ip_size - layout->tcp_size;
  run.payload_total = run.segment;
  run.next_seq = load_be32(packet.data() + layout->ip_size + 4) + static_cast<std::uint32_t>(run.segment);
  run.push = (packet[layout->ip_size + 13] & kTcpPsh) != 0;
  w.pieces.push_back(packet.subspan(layout->ip_size + layout->tcp_size));
  writes_.push_back(std::move(w));
  runs_.push_back(run);
  if (run.push) finish(runs_.back());
}

void TunWriteCoalescer::finish(Run& run) {
  if (!run.open) return;
  run.open = false;
  Write& w = writes_[run.write];
  if (w.packets == 1) {
    // Alone after all: the packet as it came, behind an empty header.
    w.pieces.assign(1, run.first);
    return;
  }
  const std::size_t headers = run.ip_size + run.tcp_size;
  std::uint8_t* ip = w.head.data() + kVirtioNetHeaderSize;
  std::memcpy(ip, run.first.data(), headers);
  std::uint8_t* tcp = ip + run.ip_size;
  const std::size_t tcp_length = run.tcp_size + run.payload_total;
  if (run.ipv6) {
    store_be16(ip + 4, static_cast<std::uint16_t>(tcp_length));
  } else {
    store_be16(ip + 2, static_cast<std::uint16_t>(headers + run.payload_total));
    store_be16(ip + 10, 0);
    store_be16(ip + 10, finished(ones_complement_sum(std::span<const std::uint8_t>(ip, run.ip_size))));
  }
  if (run.push) tcp[13] = static_cast<std::uint8_t>(tcp[13] | kTcpPsh);
  // The kernel finishes the checksum from the pseudo-header sum over [csum_start, end).
  store_be16(tcp + kTcpChecksumOffset, pseudo_header_sum(ip, run.ipv6, tcp_length));
  VirtioNetHeader h;
  h.flags = kVirtioNeedsChecksum;
  h.gso_type = run.ipv6 ? kVirtioGsoTcpV6 : kVirtioGsoTcpV4;
  h.hdr_len = static_cast<std::uint16_t>(headers);
  h.gso_size = static_cast<std::uint16_t>(run.segment);
  h.csum_start = static_cast<std::uint16_t>(run.ip_size);
  h.csum_offset = kTcpChecksumOffset;
  h.write(w.head.data());
  w.head_size = kVirtioNetHeaderSize + headers;
}

void TunWriteCoalescer::flush(const std::function<void(const Write&)>& write) {
  for (Run& run : runs_) finish(run);
  for (const Write& w : writes_) write(w);
  writes_.clear();
  runs_.clear();
}

}  // namespace velmora::testing

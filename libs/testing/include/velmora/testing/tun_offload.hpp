#pragma once
// The offload form of a TUN device (opened with IFF_VNET_HDR and TUNSETOFFLOAD): every read and write starts with a
// virtio-net header, a read may hand over a TCP super-packet of up to 64 KiB (one set of headers, `gso_size`
// payload bytes per segment) or a packet whose checksum is left to the reader, and a write may hand the kernel such
// a super-packet. `TunReadSplit` turns a read into the IP packets a device without offloads would have given;
// `TunWriteCoalescer` turns a run of TCP segments of one flow back into one super-packet for a single write. What
// crosses the user-space data path is therefore exactly what it carries without offloads, packet for packet; only
// the kernel on either end builds, routes and hands over fewer, larger buffers.
//
// virtio-net header (10 bytes, little-endian fields):
//   0  flags        1 = NEEDS_CSUM: the 16-bit field at csum_start + csum_offset holds the pseudo-header sum;
//                   the one's complement sum over [csum_start, end) is still to be folded into it
//   1  gso_type     0 none, 1 TCP over IPv4, 4 TCP over IPv6 (0x80, ECN, is never asked for)
//   2  hdr_len      IP and TCP header bytes (a hint: the headers themselves are read instead)
//   4  gso_size     payload bytes per segment
//   6  csum_start
//   8  csum_offset

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora::testing {

inline constexpr std::size_t kVirtioNetHeaderSize = 10;
inline constexpr std::uint8_t kVirtioNeedsChecksum = 1;
inline constexpr std::uint8_t kVirtioGsoNone = 0;
inline constexpr std::uint8_t kVirtioGsoTcpV4 = 1;
inline constexpr std::uint8_t kVirtioGsoTcpV6 = 4;

struct VirtioNetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kVirtioGsoNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;

  static VirtioNetHeader read(const std::uint8_t* bytes);
  void write(std::uint8_t* bytes) const;
};

enum class TunOffloadErrorKind {
  TooShort,          // shorter than the virtio-net header
  BadChecksumPlace,  // the checksum field named lies outside the packet
  UnknownGsoType,    // a segmentation kind that was never offered (UDP, ECN)
  NotTcp,            // a TCP super-packet without readable IP and TCP headers (another protocol, IPv6 extension
                     // headers, headers cut short, an IP version other than the kind says)
  BadSegmentSize,    // gso_size of 0, or a super-packet without payload
};

struct TunOffloadError {
  TunOffloadErrorKind kind;
  std::string message;
};

// The 16-bit one's complement sum (not yet complemented) of `bytes` added to `initial`, as big-endian words.
std::uint16_t ones_complement_sum(std::span<const std::uint8_t> bytes, std::uint16_t initial = 0);

// One read of the offload device, as the IP packets it stands for. It views the read's bytes: they must stay alive
// and unchanged while the split is used.
class TunReadSplit {
 public:
  // `frame`: the virtio-net header followed by the packet, as read.
  static Result<TunReadSplit, TunOffloadError> parse(std::span<const std::uint8_t> frame);

  std::size_t count() const { return count_; }
  std::size_t size_of(std::size_t index) const;
  // Writes packet `index` into `out` (exactly size_of(index) bytes): for a super-packet, the headers with the
  // segment's lengths, sequence number, IPv4 id, flags and both checksums; otherwise the packet with its checksum
  // finished when the kernel left it open.
  void write(std::size_t index, std::span<std::uint8_t> out) const;

 private:
  TunReadSplit() = default;

  std::span<const std::uint8_t> packet_;
  VirtioNetHeader header_;
  std::size_t count_ = 1;
  bool segmented_ = false;
  bool ipv6_ = false;
  std::size_t ip_header_size_ = 0;
  std::size_t headers_size_ = 0;  // IP and TCP
  std::size_t segment_size_ = 0;
};

// Received IP packets on their way into the offload device. Runs of TCP segments of one flow become one
// super-packet: same addresses, ports and header fields but for the lengths, IPv4 id and checksums, each
// sequence number where the last one ended, one payload size (a shorter segment, or one with PSH, only last),
// ACK as the only other flag, valid IP and TCP checksums (a corrupt segment goes alone, so the kernel still drops
// it), at most 64 KiB. Every other packet is written alone behind an empty header. Packets of one flow keep their
// order; packets of different flows may be written in another order than they came.
class TunWriteCoalescer {
 public:
  // One write: `head` (the virtio-net header, then for a super-packet the first segment's IP and TCP headers with
  // the whole length, and the pseudo-header sum as the TCP checksum) followed by the `pieces`, each a view into a
  // packet given to add().
  struct Write {
    std::array<std::uint8_t, kVirtioNetHeaderSize + 120> head{};
    std::size_t head_size = kVirtioNetHeaderSize;
    std::vector<std::span<const std::uint8_t>> pieces;
    std::size_t packets = 0;  // IP packets it carries
  };

  // `packet` must stay alive and unchanged until flush() returns.
  void add(std::span<const std::uint8_t> packet);
  // Hands every write to `write`, in order, and starts over empty.
  void flush(const std::function<void(const Write&)>& write);

 private:
  // A write that may still take segments: its first packet (alive until flush) and where the next must start.
  struct Run {
    std::size_t write = 0;
    std::span<const std::uint8_t> first;
    bool ipv6 = false;
    std::size_t ip_size = 0;
    std::size_t tcp_size = 0;
    std::uint32_t next_seq = 0;
    std::size_t segment = 0;  // payload bytes of each segment but the last
    std::size_t payload_total = 0;
    bool push = false;
    bool open = true;
  };
  void finish(Run& run);

  std::vector<Write> writes_;
  std::vector<Run> runs_;
};

}  // namespace velmora::testing

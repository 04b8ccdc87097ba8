// Reads of an offload TUN as the kernel (or anyone holding the device) may hand them over: whatever parses is cut
// into packets whose sizes add up to the read, every segment of a TCP super-packet carries valid IP and TCP
// checksums, and the coalescer writes every packet it is given exactly once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velmora/testing/tun_offload.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

using velmora::testing::kVirtioNetHeaderSize;

bool tcp_checksums_verify(const std::vector<std::uint8_t>& p) {
  const bool ipv6 = (p[0] >> 4) == 6;
  const std::size_t ip = ipv6 ? 40 : std::size_t(p[0] & 0x0F) * 4;
  const std::size_t tcp_len = p.size() - ip;
  std::uint16_t pseudo = 0;
  if (ipv6) {
    pseudo = velmora::testing::ones_complement_sum(std::span(p.data() + 8, 32));
  } else {
    if (velmora::testing::ones_complement_sum(std::span(p.data(), ip)) != 0xFFFF) return false;
    pseudo = velmora::testing::ones_complement_sum(std::span(p.data() + 12, 8));
  }
  const std::uint8_t tail[4] = {static_cast<std::uint8_t>(tcp_len >> 8), static_cast<std::uint8_t>(tcp_len), 0, 6};
  pseudo = velmora::testing::ones_complement_sum(std::span(tail, 4), pseudo);
  return velmora::testing::ones_complement_sum(std::span(p.data() + ip, tcp_len), pseudo) == 0xFFFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto split = velmora::testing::TunReadSplit::parse(std::span(data, size));
  if (!split) return 0;
  const bool segmented = size > kVirtioNetHeaderSize && (data[1] == velmora::testing::kVirtioGsoTcpV4 ||
                                                          data[1] == velmora::testing::kVirtioGsoTcpV6);
  VELMORA_FUZZ_CHECK(split->count() >= 1);
  VELMORA_FUZZ_CHECK(split->count() <= size);
  std::vector<std::vector<std::uint8_t>> packets;
  std::size_t total = 0;
  for (std::size_t i = 0; i < split->count(); ++i) {
    std::vector<std::uint8_t> p(split->size_of(i));
    split->write(i, p);
    total += p.size();
    if (segmented) VELMORA_FUZZ_CHECK(tcp_checksums_verify(p));
    packets.push_back(std::move(p));
  }
  if (!segmented) VELMORA_FUZZ_CHECK(total == size - kVirtioNetHeaderSize);
  velmora::testing::TunWriteCoalescer coalescer;
  for (const auto& p : packets) coalescer.add(p);
  std::size_t written = 0;
  coalescer.flush([&](const velmora::testing::TunWriteCoalescer::Write& w) {
    VELMORA_FUZZ_CHECK(w.head_size <= w.head.size());
    VELMORA_FUZZ_CHECK(!w.pieces.empty());
    written += w.packets;
  });
  VELMORA_FUZZ_CHECK(written == packets.size());
  return 0;
}

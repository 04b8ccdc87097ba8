// Type-10 payloads as another public node may send them. Properties: nothing crashes; an accepted payload's name
// and inner packet lie inside it, the name is UTF-8 and the inner packet holds a whole header; wrapping what was
// read and reading it again gives the same destination, name and inner bytes.
#include <algorithm>
#include <cstdint>

#include "tarnwick/peers/foreign_network_manager_packet.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = velmora::testing_fuzz::bytes_of(data, size);
  auto read = peers::decode_foreign_packet_payload(bytes);
  if (!read) return 0;
  const auto& p = read.value();
  const auto* begin = bytes.data();
  const auto* end = bytes.data() + bytes.size();
  VELMORA_FUZZ_CHECK(reinterpret_cast<const std::uint8_t*>(p.network_name.data()) >= begin);
  VELMORA_FUZZ_CHECK(reinterpret_cast<const std::uint8_t*>(p.network_name.data()) + p.network_name.size() <= end);
  VELMORA_FUZZ_CHECK(velmora::is_valid_utf8(p.network_name));
  VELMORA_FUZZ_CHECK(p.inner.size() >= tunnel::kPeerManagerHeaderSize);
  VELMORA_FUZZ_CHECK(p.inner.data() >= begin && p.inner.data() + p.inner.size() == end);
  auto again = peers::wrap_foreign_network_packet(p.inner, 1, 2, p.dst_peer_id, p.network_name);
  auto reread = peers::decode_foreign_packet_payload(again.payload());
  VELMORA_FUZZ_CHECK(reread.has_value());
  VELMORA_FUZZ_CHECK(reread.value().dst_peer_id == p.dst_peer_id);
  VELMORA_FUZZ_CHECK(reread.value().network_name == p.network_name);
  VELMORA_FUZZ_CHECK(std::equal(reread.value().inner.begin(), reread.value().inner.end(), p.inner.begin(), p.inner.end()));
  return 0;
}

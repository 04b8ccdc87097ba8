// The zstd ladder of RPC bodies. The first byte picks the mode:
//   even: the rest is a compressed body as a peer may send it; whatever decompresses is a body that, compressed
//         the way this node sends it, the peer's ladder decompresses back;
//   odd:  a body of the length in the next three bytes (little-endian, at most 1 MiB) made by repeating the rest,
//         so that long bodies that compress very well are reached: what the sender announces as compressed, the
//         receiver decompresses back to the body.
// Every body's frame is also held against the plain call of Debian's shared libzstd: the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "tarnwick/rpc/compressor.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "system_zstd.hpp"

namespace {

std::unique_ptr<tarnwick::rpc::testing::SystemZstd> g_plain;

void check_sent_body_comes_back(const std::string& body) {
  auto ours = tarnwick::rpc::compress_bytes(body, tarnwick::rpc::CompressorAlgo::ZstdDefault);
  VELMORA_FUZZ_CHECK(ours.has_value());
  VELMORA_FUZZ_CHECK(g_plain->compress(body) == *ours);
  auto sent = tarnwick::rpc::compress_rpc_body(body, ::common::Zstd);
  VELMORA_FUZZ_CHECK(sent.has_value());
  VELMORA_FUZZ_CHECK(sent->algo == ::common::Zstd || sent->algo == ::common::None);
  VELMORA_FUZZ_CHECK(sent->bytes.size() <= body.size());
  ::common::RpcPacket packet;
  packet.set_body(sent->bytes);
  *packet.mutable_compression_info() = sent->announcement();
  auto received = tarnwick::rpc::uncompressed_rpc_body(packet);
  VELMORA_FUZZ_CHECK(received.has_value());
  VELMORA_FUZZ_CHECK(*received == body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  std::string why;
  g_plain = tarnwick::rpc::testing::SystemZstd::open(why);
  if (!g_plain) {
    std::fprintf(stderr, "node_rpc_compression: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = velmora::testing_fuzz::text_of(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto body = tarnwick::rpc::decompress_bytes(rest, tarnwick::rpc::CompressorAlgo::ZstdDefault);
    if (body) check_sent_body_comes_back(*body);
    return 0;
  }
  if (rest.size() < 3) return 0;
  const std::size_t length =
      std::min<std::size_t>(std::size_t(std::uint8_t(rest[0])) | std::size_t(std::uint8_t(rest[1])) << 8 |
                                std::size_t(std::uint8_t(rest[2])) << 16,
                            std::size_t(1) << 20);
  const std::string_view pattern = rest.substr(3);
  std::string body;
  body.reserve(length);
  if (pattern.empty()) {
    body.assign(length, '\0');
  } else {
    while (body.size() < length) body.append(pattern.substr(0, length - body.size()));
  }
  check_sent_body_comes_back(body);
  return 0;
}

// The frame codec of the byte streams over any stream, received in slices: it gives back exactly the frames that
// a plain reading of the headers finds, never consumes a payload before it is whole, refuses an announced length
// above its limit, and each payload it gives encodes to a shortest-header frame that decodes to the same payload.
//   byte 0: bits 0-1 pick the length limit (none, 0, 63, 16,383), the other bits seed the slice sizes
//   then:   the stream

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "service/transport/bytes_codec.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

using service::transport::BytesCodec;
using service::transport::ByteBuffer;

struct Expected {
  std::vector<std::vector<std::uint8_t>> payloads;
  bool too_big = false;
};

Expected read_plainly(std::span<const std::uint8_t> stream, std::size_t limit) {
  Expected out;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    const std::size_t header = (stream[pos] & 3u) + 1;
    if (stream.size() - pos < header) break;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < header; ++i) value |= std::uint32_t(stream[pos + i]) << (8 * i);
    const std::size_t length = value >> 2;
    if (length > limit) {
      out.too_big = true;
      break;
    }
    if (stream.size() - pos - header < length) break;
    out.payloads.emplace_back(stream.begin() + pos + header, stream.begin() + pos + header + length);
    pos += header + length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limits[] = {std::numeric_limits<std::size_t>::max(), 0, 63, 16383};
  const std::size_t limit = limits[data[0] & 3u];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const Expected expected = read_plainly(stream, limit);

  BytesCodec codec;
  codec.max_packet_length = limit;
  ByteBuffer input;
  std::vector<std::vector<std::uint8_t>> got;
  bool too_big = false;
  unsigned state = data[0] >> 2u;
  std::size_t offset = 0;
  while (!too_big) {
    state = state * 1103515245u + 12345u;
    const std::size_t slice = std::min<std::size_t>(1 + (state >> 16) % 700, stream.size() - offset);
    input.append(stream.data() + offset, slice);
    offset += slice;
    for (;;) {
      const std::size_t before = input.size();
      auto frame = codec.decode(input);
      if (!frame) {
        too_big = true;
        VELMORA_FUZZ_CHECK(input.size() == before);  // the refused header stays where it was
        break;
      }
      if (!*frame) break;
      got.push_back(std::move(**frame));
    }
    if (offset == stream.size()) break;
  }
  VELMORA_FUZZ_CHECK(too_big == expected.too_big);
  VELMORA_FUZZ_CHECK(got == expected.payloads);

  for (const auto& payload : got) {
    ByteBuffer framed;
    VELMORA_FUZZ_CHECK(codec.encode(payload, framed).has_value());
    std::uint8_t header[4];
    VELMORA_FUZZ_CHECK(framed.size() == BytesCodec::write_header(payload.size(), header) + payload.size());
    BytesCodec reader;
    auto back = reader.decode(framed);
    VELMORA_FUZZ_CHECK(back.has_value() && back->has_value() && **back == payload && framed.empty());
  }
  return 0;
}

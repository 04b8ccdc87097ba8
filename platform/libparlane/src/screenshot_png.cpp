/*
 * Turns a BGRA pixel buffer into the bytes of a PNG without compressing anything. encode_png_bgra
 * checks the buffer against the size, reorders the pixels into rows led by a filter byte, wraps
 * the rows in a zlib stream of stored blocks and hands each part to chunk, which frames it with
 * length, type and CRC. The order matters because both checksums cover finished bytes. The only
 * state kept between calls is the CRC table, filled on first use.
 */
#include "screenshot_png.hpp"

#include <array>

namespace velmora::platform::parlane {

namespace {

const std::array<uint32_t, 256>& crc_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      // The polynomial is in its reflected form, so bits leave at the low end; the update in chunk
      // has to shift right as well.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  // Most significant byte first, as PNG and the Adler-32 trailer need: 1 becomes 00 00 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, so it starts here.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = start; i < out.size(); ++i) crc = crc_table()[(crc ^ out[i]) & 0xFF] ^ (crc >> 8);
  put32(out, crc ^ 0xFFFFFFFFu);
}

}  // namespace

std::vector<uint8_t> encode_png_bgra(const std::vector<uint8_t>& bgra, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return {};
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  if (bgra.size() != w * h * 4) return {};
  // The raw rows: a filter byte of 0, then red, green, blue, alpha per pixel.
  std::vector<uint8_t> raw;
  raw.reserve(h * (w * 4 + 1));
  for (std::size_t y = 0; y < h; ++y) {
    raw.push_back(0);
    const uint8_t* row = bgra.data() + y * w * 4;
    for (std::size_t x = 0; x < w; ++x) {
      raw.push_back(row[x * 4 + 2]);
      raw.push_back(row[x * 4 + 1]);
      raw.push_back(row[x * 4 + 0]);
      raw.push_back(row[x * 4 + 3]);
    }
  }
  // zlib stream: header, stored blocks of at most 65535 bytes, Adler-32.
  std::vector<uint8_t> z = {0x78, 0x01};
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    // A 1x1 image has 5 raw bytes, so its only block starts 01 05 00 FA FF: last-block flag,
    // length, then the length's complement, low bytes first.
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n & 0xFF));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n & 0xFF));
    z.push_back(static_cast<uint8_t>((~n >> 8) & 0xFF));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    // Reducing at each byte keeps both sums below 65521, so `b` fits the upper 16 bits below.
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);

  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  put32(header, static_cast<uint32_t>(width));
  put32(header, static_cast<uint32_t>(height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter method, not interlaced
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace velmora::platform::parlane

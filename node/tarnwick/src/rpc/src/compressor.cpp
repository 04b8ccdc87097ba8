#include "tarnwick/rpc/compressor.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "tarnwick/common/error_constructors.hpp"

namespace tarnwick::rpc {
namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// Only ZstdDefault uses a context; the tables have one slot per selector.
ZSTD_CCtx* compression_context() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* decompression_context() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}

}  // namespace

std::string_view to_string(CompressorAlgo algo) { return algo == CompressorAlgo::None ? "None" : "ZstdDefault"; }

namespace {

// Compresses `data` into `out` (resized to zstd's bound for it when shorter) and gives the frame's length.
velmora::Result<std::size_t, common::Error> zstd_compress_into(std::string_view data, std::string& out) {
  const std::size_t bound = ZSTD_compressBound(data.size());
  if (out.size() < bound) out.resize(bound);
  ZSTD_CCtx* ctx = compression_context();
  // The one-shot call with zstd's default level: the same frame as the parameter-driven ZSTD_compress2 with no
  // level set, without its streaming set-up, which weighs on bodies of a hundred bytes.
  std::size_t n = ctx == nullptr ? 0
                                 : ZSTD_compressCCtx(ctx, out.data(), bound, data.data(), data.size(),
                                                     ZSTD_CLEVEL_DEFAULT);
  if (ctx == nullptr || ZSTD_isError(n)) {
    return velmora::err(common::error_from_text("Failed to compress data with algorithm: " +
                                                std::string(to_string(CompressorAlgo::ZstdDefault))));
  }
  return n;
}

// Whether a zstd frame of `compressed` bytes goes in place of a body of `original` bytes: it must be strictly
// shorter, and the peer, which decompresses with the same ladder, must be able to give the body back from it.
bool frame_replaces_body(std::size_t compressed, std::size_t original) {
  return compressed < original && original <= max_decompressed_size(compressed);
}

::common::RpcCompressionInfo announcement_of(int algo) {
  ::common::RpcCompressionInfo info;
  info.set_algo(static_cast<::common::CompressionAlgoPb>(algo));
  info.set_accepted_algo(::common::Zstd);
  return info;
}

}  // namespace

velmora::Result<std::string, common::Error> compress_bytes(std::string_view data, CompressorAlgo algo) {
  if (algo == CompressorAlgo::None) return std::string(data);
  std::string out;
  auto n = zstd_compress_into(data, out);
  if (!n) return velmora::err(std::move(n).error());
  out.resize(*n);
  return out;
}

namespace {

// Decompresses a zstd frame into `out` (its room reused), by the ladder of decompress_bytes.
velmora::Result<void, common::Error> zstd_decompress_into(std::string_view data, std::string& out) {
  ZSTD_DCtx* ctx = decompression_context();
  if (ctx == nullptr) return velmora::err(common::error_from_static_text("zstd decompression context unavailable"));
  const std::size_t n = data.size();
  // A frame that states its size (ours always do) is given exactly that room first, within the ladder's largest
  // step; the ladder below then only serves frames without it, or ones whose statement was wrong, so that a small
  // body is not decompressed three times into growing buffers.
  // The room is a little more than stated: with at least that much past the last sequence libzstd copies it with
  // its wide copies, where a buffer that ends right at the body makes it copy the last ones byte by byte. libzstd
  // holds a frame to its stated size, so the body is the same either way.
  constexpr std::size_t kRoomPastStated = 64;
  const unsigned long long stated = ZSTD_getFrameContentSize(data.data(), data.size());
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR && stated <= max_decompressed_size(n)) {
    // Never past the ladder's largest step, which bounds what any input gives back.
    out.resize(std::min(static_cast<std::size_t>(stated) + kRoomPastStated, max_decompressed_size(n)));
    std::size_t got = ZSTD_decompressDCtx(ctx, out.data(), out.size(), data.data(), data.size());
    if (!ZSTD_isError(got)) {
      out.resize(got);
      return {};
    }
  }
  const std::size_t capacities[] = {2 * n, 4 * n, 8 * n, 16 * n, max_decompressed_size(n)};
  for (std::size_t capacity : capacities) {
    out.resize(capacity);
    std::size_t got = ZSTD_decompressDCtx(ctx, out.data(), out.size(), data.data(), data.size());
    if (!ZSTD_isError(got)) {
      out.resize(got);
      return {};
    }
    std::string_view name = ZSTD_getErrorName(got);
    if (name.find("buffer is too small") == std::string_view::npos) {
      return velmora::err(common::error_from_text(std::string(name)));
    }
  }
  return velmora::err(common::error_from_text("Failed to decompress data after multiple attempts with algorithm: " +
                                              std::string(to_string(CompressorAlgo::ZstdDefault))));
}

}  // namespace

velmora::Result<std::string, common::Error> decompress_bytes(std::string_view data, CompressorAlgo algo) {
  if (algo == CompressorAlgo::None) return std::string(data);
  std::string out;
  auto done = zstd_decompress_into(data, out);
  if (!done) return velmora::err(std::move(done).error());
  return out;
}

std::size_t max_decompressed_size(std::size_t compressed_size) {
  return std::max<std::size_t>(32 * compressed_size, 65536);
}

bool zstd_cannot_shrink(std::string_view body) {
  // libzstd leaves a first block's literals raw below this many bytes (its level-3 strategy's threshold).
  constexpr std::size_t kShortestCodedLiterals = 63;
  if (body.size() >= kShortestCodedLiterals) return false;
  std::uint64_t seen[64] = {};  // 4096 one-bit slots of three-byte sequences
  const auto* b = reinterpret_cast<const unsigned char*>(body.data());
  for (std::size_t i = 0; i + 3 <= body.size(); ++i) {
    const std::uint32_t triple = b[i] | (std::uint32_t{b[i + 1]} << 8) | (std::uint32_t{b[i + 2]} << 16);
    const std::uint32_t slot = (triple * 2654435761u) >> 20;
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    if ((seen[slot >> 6] & bit) != 0) return false;
    seen[slot >> 6] |= bit;
  }
  return true;
}

velmora::Result<CompressedBody, common::Error> compress_rpc_body(std::string body, int algo) {
  // Invalid (0) and unknown values go out uncompressed (the "Invalid CompressionAlgoPb" error is not raised). The
  // None selector's compress_bytes would only copy the body, so that path hands the body on as it is.
  if (algo != ::common::Zstd || body.size() <= kLongestUnshrinkableBody || zstd_cannot_shrink(body)) {
    return CompressedBody{std::move(body), ::common::None};
  }
  auto out = compress_bytes(body, CompressorAlgo::ZstdDefault);
  if (!out) return velmora::err(std::move(out).error());
  if (frame_replaces_body(out->size(), body.size())) {
    return CompressedBody{std::move(out).value(), wire_value(CompressorAlgo::ZstdDefault)};
  }
  return CompressedBody{std::move(body), ::common::None};
}

velmora::Result<CompressedView, common::Error> compress_rpc_body_into(std::string_view body, int algo,
                                                                      std::string& scratch) {
  if (algo != ::common::Zstd || body.size() <= kLongestUnshrinkableBody || zstd_cannot_shrink(body)) {
    return CompressedView{body, ::common::None};
  }
  auto n = zstd_compress_into(body, scratch);
  if (!n) return velmora::err(std::move(n).error());
  if (frame_replaces_body(*n, body.size())) {
    return CompressedView{std::string_view(scratch.data(), *n), wire_value(CompressorAlgo::ZstdDefault)};
  }
  return CompressedView{body, ::common::None};
}

::common::RpcCompressionInfo CompressedView::announcement() const { return announcement_of(algo); }

::common::RpcCompressionInfo CompressedBody::announcement() const { return announcement_of(algo); }

velmora::Result<std::string, common::Error> uncompressed_rpc_body(const ::common::RpcPacket& packet) {
  if (!packet.has_compression_info()) return packet.body();
  int algo = packet.compression_info().algo();
  if (algo == ::common::Zstd) return decompress_bytes(packet.body(), CompressorAlgo::ZstdDefault);
  if (algo != ::common::None) return velmora::err(common::error_from_static_text("Invalid CompressionAlgoPb"));
  return packet.body();
}

velmora::Result<std::string_view, common::Error> uncompressed_rpc_body_view(const ::common::RpcPacket& packet,
                                                                            std::string& storage) {
  if (!packet.has_compression_info()) return std::string_view(packet.body());
  int algo = packet.compression_info().algo();
  if (algo == ::common::Zstd) {
    auto out = decompress_bytes(packet.body(), CompressorAlgo::ZstdDefault);
    if (!out) return velmora::err(std::move(out).error());
    storage = std::move(out).value();
    return std::string_view(storage);
  }
  if (algo != ::common::None) return velmora::err(common::error_from_static_text("Invalid CompressionAlgoPb"));
  return std::string_view(packet.body());
}

}  // namespace tarnwick::rpc

namespace tarnwick::rpc {

velmora::Result<std::string_view, common::Error> uncompressed_rpc_body_view(const RpcPacketView& packet,
                                                                            std::string& storage) {
  if (!packet.compression_info) return packet.body;
  const int algo = packet.compression_info->algo;
  if (algo == ::common::Zstd) {
    auto done = zstd_decompress_into(packet.body, storage);
    if (!done) return velmora::err(std::move(done).error());
    return std::string_view(storage);
  }
  if (algo != ::common::None) return velmora::err(common::error_from_static_text("Invalid CompressionAlgoPb"));
  return packet.body;
}

}  // namespace tarnwick::rpc

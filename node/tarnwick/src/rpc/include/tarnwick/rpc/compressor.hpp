#pragma once
// zstd compression of RPC bodies, with one compression and one decompression context per thread and algorithm,
// created on first use and kept for the thread's life.

#include <cstddef>
#include <string>
#include <string_view>

#include "tarnwick/common/error.hpp"
#include "tarnwick/proto/messages.hpp"
#include "tarnwick/rpc/packet_view.hpp"
#include "velmora/base/result.hpp"

namespace tarnwick::rpc {

// The compressor's own selector; its wire value is its position plus one (None 1, ZstdDefault 2 = Zstd).
enum class CompressorAlgo { None = 0, ZstdDefault = 1 };
std::string_view to_string(CompressorAlgo algo);  // "None", "ZstdDefault"
inline int wire_value(CompressorAlgo algo) { return static_cast<int>(algo) + 1; }

velmora::Result<std::string, common::Error> compress_bytes(std::string_view data, CompressorAlgo algo);
// Tries output capacities of 2, 4, 8 and 16 times the input, then max(32 times, 65536) bytes.
velmora::Result<std::string, common::Error> decompress_bytes(std::string_view data, CompressorAlgo algo);
// The largest output that ladder gives back from `compressed_size` bytes: max(32 x compressed_size, 65536).
std::size_t max_decompressed_size(std::size_t compressed_size);

struct CompressedBody {
  std::string bytes;
  int algo = 1;  // CompressionAlgoPb value actually used

  // The compression info piece 0 carries with this body: the algorithm used, and Zstd as what the sender accepts
  // for bodies sent back to it.
  ::common::RpcCompressionInfo announcement() const;
};
// Compresses with zstd when `algo` is Zstd (2), the output is strictly shorter and the receiver's ladder can give the
// body back from it (see max_decompressed_size: a body over 64 KiB that shrinks more than 32-fold cannot);
// otherwise the body goes as it is (moved, not copied), announced as None (1). Any other value (Invalid 0 included)
// counts as None.
velmora::Result<CompressedBody, common::Error> compress_rpc_body(std::string body, int algo);

// The same choice for a body the caller keeps, written into the caller's reusable `scratch` instead of a new buffer:
// the bytes are `body` itself when it goes uncompressed, else the frame in `scratch` (valid while both stay
// unchanged). For a caller that copies the bytes on at once (into its pieces), so that no buffer is allocated.
struct CompressedView {
  std::string_view bytes;
  int algo = 1;
  ::common::RpcCompressionInfo announcement() const;
};
velmora::Result<CompressedView, common::Error> compress_rpc_body_into(std::string_view body, int algo,
                                                                      std::string& scratch);
// Lets go of a reusable buffer's room once a very large body made it grow, so that a thread keeps 1 MiB at most. A
// body up to that size (a statistics reply of 10,000 series is some 770 KB) reuses the room call after call: taking
// and giving back that much memory for each reply made the allocator map and trim fresh pages every time.
inline constexpr std::size_t kKeptScratchCapacity = 1024 * 1024;
inline void trim_scratch(std::string& scratch) {
  constexpr std::size_t kKeptCapacity = kKeptScratchCapacity;
  if (scratch.capacity() > kKeptCapacity) std::string().swap(scratch);
}

// The longest body no zstd frame can be shorter than: a frame holds at least its 4-byte magic number, a 1-byte
// frame header descriptor, one more header byte (the window descriptor or the content size), a 3-byte block header
// and, for any content at all, 1 byte of block. compress_rpc_body leaves bodies up to this long uncompressed without
// running zstd, which would give them back as they are anyway.
inline constexpr std::size_t kLongestUnshrinkableBody = 10;

// Whether zstd surely gives `body` back no shorter than it is, told without running it: a body shorter than the
// least run of literals zstd entropy-codes (63 bytes) in which no three bytes recur leaves zstd no match, no run and
// no coded literals, only the bytes themselves behind a frame header. False means "run zstd" (the table of
// three-byte sequences is hashed: a collision only sends the body to zstd).
bool zstd_cannot_shrink(std::string_view body);

// The body of a merged RPC packet as it was before compression: a packet without compression info, or announcing
// None, is taken as it is; Zstd is decompressed; any other algorithm is the error "Invalid CompressionAlgoPb".
velmora::Result<std::string, common::Error> uncompressed_rpc_body(const ::common::RpcPacket& packet);
// The same without copying a body that needs no decompression: the view is the packet's own body then, or
// `storage`, which receives the decompressed bytes; it stays valid while both live unchanged.
velmora::Result<std::string_view, common::Error> uncompressed_rpc_body_view(const ::common::RpcPacket& packet,
                                                                            std::string& storage);
// The same for a packet read in place; `storage` may be a buffer the caller reuses (its room is kept).
velmora::Result<std::string_view, common::Error> uncompressed_rpc_body_view(const RpcPacketView& packet,
                                                                            std::string& storage);

}  // namespace tarnwick::rpc

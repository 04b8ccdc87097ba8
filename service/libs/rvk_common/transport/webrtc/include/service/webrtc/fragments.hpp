#pragma once
// Messages on the data channel: every message travels as fragments of at most 60,000 payload bytes behind a
// one-byte header (0: the message's last fragment, 1: more follow), an empty message as the single byte 0. The
// receiver keeps no offsets: fragments of one message follow each other because one message is written at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "service/transport/io_error.hpp"
#include "velmora/base/bytes.hpp"
#include "velmora/base/result.hpp"

namespace service::webrtc {

inline constexpr std::size_t kFragmentPayload = 60'000;
inline constexpr std::uint8_t kFragEnd = 0;
inline constexpr std::uint8_t kFragMore = 1;
// The largest message a stream sends or reassembles.
inline constexpr std::size_t kMaxFrameSize = 1'073'741'823;

// Where the next fragment of a message starts.
struct FragmentCursor {
  std::size_t offset = 0;
};

// Fills `fragment` (its old contents replaced) with the fragment at the cursor and advances it; true when this was
// the message's last fragment. Called again after the last one, it starts over.
bool next_fragment(std::span<const std::uint8_t> message, FragmentCursor& cursor, velmora::Bytes& fragment);

// The number of fragments a message of this length is sent as (1 for the empty message).
std::size_t fragment_count(std::size_t length);

// Joins received fragments into messages. A fault drops the pending part of the message; the caller closes the
// peer connection, since the stream cannot find the start of the next message.
class Reassembler {
 public:
  explicit Reassembler(std::size_t max_frame_size = kMaxFrameSize) : max_frame_size_(max_frame_size) {}

  // One received data-channel message of at least one byte (a read of 0 bytes is the end of the stream and never
  // comes here). A whole message once its last fragment arrived, nullopt while more must follow, or an
  // InvalidData error with the fault's text.
  velmora::Result<std::optional<velmora::Bytes>, transport::IoError> push(std::span<const std::uint8_t> fragment);

  // Drops the pending part and frees its memory.
  void clear();
  std::size_t pending() const { return pending_.size(); }
  std::size_t max_frame_size() const { return max_frame_size_; }
  void set_max_frame_size(std::size_t size) { max_frame_size_ = size; }

 private:
  std::size_t max_frame_size_;
  velmora::Bytes pending_;
};

}  // namespace service::webrtc

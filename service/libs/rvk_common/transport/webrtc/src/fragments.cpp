/*
 * Cuts a message into fragments, each led by one header byte that says whether more follow, and
 * joins them again on the receiving side. The sender calls next_fragment with the same message and
 * cursor until it returns true. Fragments carry no sequence number, so the Reassembler depends on
 * getting them complete and in order.
 */
#include "service/webrtc/fragments.hpp"

#include <algorithm>
#include <string>

namespace service::webrtc {

using transport::IoErrorKind;
using transport::io_error;

bool next_fragment(std::span<const std::uint8_t> message, FragmentCursor& cursor, velmora::Bytes& fragment) {
  // A cursor left from a longer message would make end smaller than the offset, and the size below
  // would wrap around.
  if (cursor.offset > message.size()) cursor.offset = 0;
  const std::size_t end = std::min(cursor.offset + kFragmentPayload, message.size());
  // A message of exactly two payloads ends with its second fragment; no empty one trails it.
  const bool last = message.size() <= cursor.offset + kFragmentPayload;
  fragment.resize(1 + end - cursor.offset);
  fragment[0] = last ? kFragEnd : kFragMore;
  std::copy(message.begin() + static_cast<std::ptrdiff_t>(cursor.offset),
            message.begin() + static_cast<std::ptrdiff_t>(end), fragment.begin() + 1);
  cursor.offset = last ? 0 : end;
  return last;
}

std::size_t fragment_count(std::size_t length) {
  // Rounds up: one byte over a payload gives 2. An empty message still costs one fragment, the
  // bare end header.
  return length == 0 ? 1 : (length + kFragmentPayload - 1) / kFragmentPayload;
}

velmora::Result<std::optional<velmora::Bytes>, transport::IoError> Reassembler::push(
    std::span<const std::uint8_t> fragment) {
  if (fragment.empty()) {
    clear();
    return velmora::err(io_error(IoErrorKind::InvalidData, "WebRTC fragment is empty"));
  }
  const std::uint8_t header = fragment[0];
  const auto payload = fragment.subspan(1);
  if (header != kFragEnd && header != kFragMore) {
    clear();
    return velmora::err(io_error(IoErrorKind::InvalidData, "WebRTC fragment header " + std::to_string(header) +
                                                               " is neither FRAG_END nor FRAG_MORE"));
  }
  // Such a fragment adds nothing to pending_, so an endless run of them would never meet the size
  // limit below.
  if (header == kFragMore && payload.empty()) {
    clear();
    return velmora::err(io_error(IoErrorKind::InvalidData, "WebRTC FRAG_MORE fragment carries no payload"));
  }
  // Checked before copying, so pending_ never outgrows the limit; a message of exactly that size
  // passes.
  if (pending_.size() + payload.size() > max_frame_size_) {
    clear();
    return velmora::err(
        io_error(IoErrorKind::InvalidData, "WebRTC reassembled message exceeded maximum frame size"));
  }
  if (header == kFragMore) {
    pending_.insert(pending_.end(), payload.begin(), payload.end());
    return std::optional<velmora::Bytes>{};
  }
  if (pending_.empty()) return std::optional<velmora::Bytes>{velmora::Bytes(payload.begin(), payload.end())};
  pending_.insert(pending_.end(), payload.begin(), payload.end());
  velmora::Bytes whole;
  whole.swap(pending_);
  return std::optional<velmora::Bytes>{std::move(whole)};
}

// Swapping with a temporary gives the memory back, which Bytes::clear() would not promise.
void Reassembler::clear() { velmora::Bytes().swap(pending_); }

}  // namespace service::webrtc

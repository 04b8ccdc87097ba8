// The node's descriptor-driven wire decoder over any bytes, for every message of the node's packages (the first
// byte picks the message). What it accepts encodes to a canonical form that decodes to the same message and
// encodes alike again, with the announced length; libprotobuf reads the same bytes to the same message (or, where
// it refuses keys and lengths padded past five bytes, their canonical form); and unknown fields kept on request
// survive their own round trip.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "fuzz_messages.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

void check_canonical_round_trip(const Message& decoded, tarnwick::proto::UnknownFields unknown) {
  const std::string encoded = tarnwick::proto::encode(decoded);
  VELMORA_FUZZ_CHECK(tarnwick::proto::encoded_len(decoded) == encoded.size());
  std::string appended = "x";
  tarnwick::proto::encode_append(decoded, appended);
  VELMORA_FUZZ_CHECK(appended.substr(1) == encoded);
  std::unique_ptr<Message> again(decoded.New());
  auto read = tarnwick::proto::merge_from_bytes(*again, encoded, unknown);
  VELMORA_FUZZ_CHECK(read.has_value());
  VELMORA_FUZZ_CHECK(tarnwick::proto::encode(*again) == encoded);
  if (unknown == tarnwick::proto::UnknownFields::kDrop) {
    VELMORA_FUZZ_CHECK(tarnwick::proto::encode_reflective(decoded) == encoded);
    VELMORA_FUZZ_CHECK(MessageDifferencer::Equals(decoded, *again));
  }
}

// True when five bytes in a row carry the continuation bit: the start of a varint longer than five bytes.
bool holds_varint_over_five_bytes(std::string_view bytes) {
  int run = 0;
  for (const char c : bytes) {
    run = (static_cast<unsigned char>(c) & 0x80) != 0 ? run + 1 : 0;
    if (run == 5) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  tarnwick::proto::fuzz::message_prototypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Message& prototype = tarnwick::proto::fuzz::select_message(data[0]);
  const std::string_view bytes = velmora::testing_fuzz::text_of(data + 1, size - 1);

  std::unique_ptr<Message> ours(prototype.New());
  const auto read = tarnwick::proto::merge_from_bytes(*ours, bytes);
  if (read) {
    check_canonical_round_trip(*ours, tarnwick::proto::UnknownFields::kDrop);
    // Bytes that the strict reader accepts are well-formed for libprotobuf as well, with the same meaning, but for
    // keys and lengths padded past five bytes: the node reads those as any varint (a peer may write them),
    // libprotobuf refuses them. Then the input holds such a varint, and libprotobuf reads the canonical form.
    std::unique_ptr<Message> theirs(prototype.New());
    if (!theirs->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      VELMORA_FUZZ_CHECK(holds_varint_over_five_bytes(bytes));
      const std::string canonical = tarnwick::proto::encode(*ours);
      theirs->Clear();
      VELMORA_FUZZ_CHECK(theirs->ParseFromArray(canonical.data(), static_cast<int>(canonical.size())));
    }
    theirs->DiscardUnknownFields();
    VELMORA_FUZZ_CHECK(MessageDifferencer::Equals(*ours, *theirs));
  } else {
    VELMORA_FUZZ_CHECK(read.error().message().starts_with("failed to decode Protobuf message: "));
  }

  std::unique_ptr<Message> kept(prototype.New());
  const auto read_kept = tarnwick::proto::merge_from_bytes(*kept, bytes, tarnwick::proto::UnknownFields::kKeep);
  // Keeping unknown fields changes what is kept, never what is accepted.
  VELMORA_FUZZ_CHECK(read_kept.has_value() == read.has_value());
  if (read_kept) check_canonical_round_trip(*kept, tarnwick::proto::UnknownFields::kKeep);
  return 0;
}

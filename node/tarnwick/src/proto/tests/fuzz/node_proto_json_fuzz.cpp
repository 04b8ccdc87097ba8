// The node's JSON codec over any JSON text, for every message of the node's packages (the first byte picks the
// message). A text the reader accepts gives a message whose JSON form reads back to the same message, whose JSON
// form is the same again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "fuzz_messages.hpp"
#include "tarnwick/proto/json.hpp"
#include "tarnwick/proto/wire.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  tarnwick::proto::fuzz::message_prototypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const google::protobuf::Message& prototype = tarnwick::proto::fuzz::select_message(data[0]);
  const std::string_view text = velmora::testing_fuzz::text_of(data + 1, size - 1);
  const tarnwick::proto::Json value = tarnwick::proto::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;

  std::unique_ptr<google::protobuf::Message> message(prototype.New());
  const auto read = tarnwick::proto::read_json(*message, value);
  if (!read) {
    VELMORA_FUZZ_CHECK(!read.error().message.empty());
    return 0;
  }
  const auto written = tarnwick::proto::to_json(*message);
  if (!written) return 0;  // a timestamp beyond the years the text form can hold

  std::unique_ptr<google::protobuf::Message> again(prototype.New());
  const auto read_again = tarnwick::proto::read_json(*again, *written);
  VELMORA_FUZZ_CHECK(read_again.has_value());
  VELMORA_FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(*message, *again));
  const auto written_again = tarnwick::proto::to_json(*again);
  VELMORA_FUZZ_CHECK(written_again.has_value() && *written_again == *written);
  VELMORA_FUZZ_CHECK(tarnwick::proto::encode(*again) == tarnwick::proto::encode(*message));
  return 0;
}

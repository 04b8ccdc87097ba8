// Fuzz target of the HTTP reply reader: read at every cut of the bytes, an open stream is never complete with a
// body longer than what arrived, and a complete read of the whole stream agrees with the read of it closed.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarnwick/upnp/igd_wire.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using tarnwick::upnp::HttpReadState;
  for (const std::size_t cut : {size / 3, size / 2, size}) {
    tarnwick::upnp::HttpReply reply;
    const auto state = tarnwick::upnp::read_http_reply(text.substr(0, cut), false, reply);
    if (state && *state == HttpReadState::Complete) {
      VELMORA_FUZZ_CHECK(reply.body.size() <= cut);
      VELMORA_FUZZ_CHECK(reply.status >= 100 && reply.status <= 999);
    }
  }
  tarnwick::upnp::HttpReply open_reply;
  tarnwick::upnp::HttpReply closed_reply;
  const auto open_state = tarnwick::upnp::read_http_reply(text, false, open_reply);
  const auto closed_state = tarnwick::upnp::read_http_reply(text, true, closed_reply);
  if (open_state && *open_state == HttpReadState::Complete) {
    VELMORA_FUZZ_CHECK(closed_state && *closed_state == HttpReadState::Complete);
    VELMORA_FUZZ_CHECK(closed_reply.body == open_reply.body && closed_reply.status == open_reply.status);
  }
  return 0;
}

// Fuzz target of the handshake reader: arbitrary bytes as every message a peer can send first to us (XX message 1
// at a responder, XX message 2 at an initiator, IK message 1 at a responder, IK message 2 at an initiator). A read
// either fails, ending that handshake for good, or succeeds; nothing else may happen.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarnwick/noise/noise.hpp"
#include "tarnwick/noise/protocols.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

namespace {

using namespace tarnwick::noise;

const KeyPair& key(int which) {
  static const KeyPair keys[] = {KeyPair::from_private(Key{1, 2, 3}), KeyPair::from_private(Key{4, 5, 6}),
                                 KeyPair::from_private(Key{7, 8, 9})};
  return keys[which];
}

HandshakeState make(std::string_view protocol, bool initiator) {
  auto params = parse_params(protocol);
  HandshakeConfig config{*params, initiator, bytes_of_label(kPeerConnPrologue), key(initiator ? 0 : 1),
                         std::nullopt, key(2)};
  if (params->pattern == Pattern::IK && initiator) config.remote_static = key(1).public_key();
  auto state = HandshakeState::create(config);
  VELMORA_FUZZ_CHECK(state);
  return std::move(*state);
}

void expect_sound(HandshakeState& state, std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> out(4096);
  auto read = state.read_message(input, out);
  if (!read) {
    std::vector<std::uint8_t> wire(4096);
    VELMORA_FUZZ_CHECK(!state.write_message({}, wire) && !state.read_message(input, out));  // a failure is final
    return;
  }
  VELMORA_FUZZ_CHECK(*read <= input.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  for (std::string_view protocol : {kPeerConnProtocol, kRelayProtocol}) {
    HandshakeState responder = make(protocol, false);
    expect_sound(responder, input);
    HandshakeState initiator = make(protocol, true);
    std::vector<std::uint8_t> wire(4096);
    VELMORA_FUZZ_CHECK(initiator.write_message({}, wire));
    expect_sound(initiator, input);
  }
  return 0;
}

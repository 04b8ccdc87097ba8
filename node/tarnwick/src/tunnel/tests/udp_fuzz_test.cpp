// 20,000 deterministic mutations of the UDP listener fuzz target's seed corpus, each one datagram to a live
// listener on loopback, as a plain test (the corpus itself is replayed by fuzz_replay.node_udp_listener). The target aborts when the listener delivers anything but the
// established connection's own data, or that data changed.

#include <gtest/gtest.h>

#include "velmora/testing/fuzz_mutations.hpp"
#include "velmora/testing/oracle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void feed(std::span<const std::uint8_t> input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

TEST(UdpListenerFuzzCorpus, SurvivesMutations) {
  const auto dir = velmora::testing::component_dir() / "tests/fuzz/corpus/node_udp_listener";
  velmora::testing::feed_mutations(velmora::testing::read_corpus(dir), 20000, 0x5544504c, feed, 2100);
  // Still serving: a data datagram of the connection comes through after all of that.
  const std::vector<std::uint8_t> last = {0x00, 0x4B, 0x4B, 0x4B, 0x4B, 0x03, 0x00, 0x11, 0x00,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'e'};
  feed(last);
}

}  // namespace

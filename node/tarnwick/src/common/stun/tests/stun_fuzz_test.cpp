// 20,000 deterministic mutations of the STUN fuzz target's seed corpus, fed to the target as a plain test (the
// corpus itself is replayed by fuzz_replay.node_stun_codec). The target aborts when a message that decoded does
// not encode and decode back to itself.

#include <gtest/gtest.h>

#include "velmora/testing/fuzz_mutations.hpp"
#include "velmora/testing/oracle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void feed(std::span<const std::uint8_t> input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

TEST(StunFuzzCorpus, SurvivesMutations) {
  const auto dir = velmora::testing::component_dir() / "tests/fuzz/corpus/node_stun_codec";
  velmora::testing::feed_mutations(velmora::testing::read_corpus(dir), 20000, 0x57554e, feed);
}

}  // namespace

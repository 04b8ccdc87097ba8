// The STUN fuzz target as a plain test: its seed corpus, then 20,000 deterministic mutations of it. The target
// aborts when a message that decoded does not encode and decode back to itself.

#include <gtest/gtest.h>

#include "velmora/testing/fuzz_replay.hpp"
#include "velmora/testing/oracle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void feed(std::span<const std::uint8_t> input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

TEST(StunFuzzCorpus, ReplaysAndSurvivesMutations) {
  const auto dir = velmora::testing::component_dir() / "tests/fuzz/stun_corpus";
  EXPECT_GE(velmora::testing::replay_corpus(dir, feed), 9u);
  velmora::testing::feed_mutations(velmora::testing::read_corpus(dir), 20000, 0x57554e, feed);
}

}  // namespace

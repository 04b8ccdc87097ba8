// 20,000 deterministic mutations of the relay records target's seed corpus, fed to it as a plain test (the corpus
// itself is replayed by its fuzz_replay test).
#include <gtest/gtest.h>

#include "velmora/testing/fuzz_mutations.hpp"
#include "velmora/testing/oracle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void feed(std::span<const std::uint8_t> input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

TEST(RelayRecordsFuzzCorpus, SurvivesMutations) {
  const auto dir = velmora::testing::component_dir() / "tests/fuzz/corpus/node_relay_records";
  velmora::testing::feed_mutations(velmora::testing::read_corpus(dir), 20000, 0x52454c41, feed, 2048);
}

}  // namespace

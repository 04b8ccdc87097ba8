// The credential file reader's fuzz target as a plain test: its seed corpus, then 20,000 mutations of it.

#include <gtest/gtest.h>

#include "velmora/testing/fuzz_replay.hpp"
#include "velmora/testing/oracle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void feed(std::span<const std::uint8_t> input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

TEST(CredentialFileFuzzCorpus, ReplaysAndSurvivesMutations) {
  const auto dir = velmora::testing::component_dir() / "tests/fuzz/credential_file_corpus";
  EXPECT_GE(velmora::testing::replay_corpus(dir, feed), 4u);
  velmora::testing::feed_mutations(velmora::testing::read_corpus(dir), 20000, 0x43524544, feed);
}

}  // namespace

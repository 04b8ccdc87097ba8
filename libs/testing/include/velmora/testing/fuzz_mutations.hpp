#pragma once
// A bounded number of deterministic mutations of a fuzz target's seed corpus (bit flips, byte changes, cuts,
// insertions, splices and repeated chunks), fed to its entry (`LLVMFuzzerTestOneInput`) by a plain test: what a
// short fuzzing run would try, in every `make test`, without a fuzzing engine. The target checks its own properties
// and aborts on a violation. (The corpus itself is replayed by velmora_fuzz's replay test.)

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace velmora::testing {

using FuzzInput = std::function<void(std::span<const std::uint8_t>)>;

// The files of `dir` (sorted by name), each read whole. Throws TestSetupError when the folder is missing or empty.
std::vector<std::vector<std::uint8_t>> read_corpus(const std::filesystem::path& dir);

// Feeds `count` mutated copies of corpus inputs to `target`, drawn from a generator seeded with `seed`. Inputs
// are kept at most `max_size` bytes long.
void feed_mutations(const std::vector<std::vector<std::uint8_t>>& corpus, std::size_t count, std::uint64_t seed,
                    const FuzzInput& target, std::size_t max_size = 4096);

}  // namespace velmora::testing

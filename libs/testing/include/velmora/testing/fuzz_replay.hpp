#pragma once
// Plain-test runs of a fuzz target's entry (`LLVMFuzzerTestOneInput`): the seed corpus replayed file by file, and a
// bounded number of deterministic mutations of it (bit flips, byte changes, cuts, insertions, splices and
// repeated chunks). A target checks its own properties and aborts on a violation; these runs only feed it, so a
// fault the fuzzer once found stays fixed in `make test` without a fuzzing engine.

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

// Feeds every corpus file to `target`; returns how many.
std::size_t replay_corpus(const std::filesystem::path& dir, const FuzzInput& target);

// Feeds `count` mutated copies of corpus inputs to `target`, drawn from a generator seeded with `seed`. Inputs
// are kept at most `max_size` bytes long.
void feed_mutations(const std::vector<std::vector<std::uint8_t>>& corpus, std::size_t count, std::uint64_t seed,
                    const FuzzInput& target, std::size_t max_size = 4096);

}  // namespace velmora::testing

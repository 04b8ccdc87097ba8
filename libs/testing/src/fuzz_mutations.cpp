/*
 * Loads seed inputs from a folder and feeds a target a given number of randomly mutated copies of
 * them. The random choices all come from one generator seeded by the caller, and the corpus is
 * read in sorted path order, so the same files, seed and limits lead to the same inputs again.
 */
#include "velmora/testing/fuzz_mutations.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "velmora/testing/setup_error.hpp"

namespace velmora::testing {

std::vector<std::vector<std::uint8_t>> read_corpus(const std::filesystem::path& dir) {
  if (!std::filesystem::is_directory(dir)) throw TestSetupError("fuzz corpus folder missing: " + dir.string());
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  if (files.empty()) throw TestSetupError("fuzz corpus folder is empty: " + dir.string());
  // The directory iterator's order is unspecified, and the mutations pick corpus entries by index.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::uint8_t>> corpus;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return corpus;
}

// Each round starts from a fresh corpus entry and applies one to four steps, so changes pile up
// within a round but not across rounds. The target may be given an empty input.
void feed_mutations(const std::vector<std::vector<std::uint8_t>>& corpus, std::size_t count, std::uint64_t seed,
                    const FuzzInput& target, std::size_t max_size) {
  if (corpus.empty()) throw TestSetupError("no corpus to mutate");
  std::mt19937_64 rng(seed);
  // Gives 0 to n - 1, and 0 for n = 0, where the modulo would divide by zero.
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : std::size_t(rng() % n); };
  std::vector<std::uint8_t> input;
  for (std::size_t i = 0; i < count; ++i) {
    input = corpus[pick(corpus.size())];
    const std::size_t steps = 1 + pick(4);
    for (std::size_t s = 0; s < steps; ++s) {
      switch (pick(7)) {
        case 0:  // flip one bit
          if (!input.empty()) input[pick(input.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
          break;
        case 1:  // set one byte to a random or an edge value
          if (!input.empty()) {
            static constexpr std::uint8_t kEdges[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0x3F, 0x40};
            input[pick(input.size())] =
                pick(2) ? static_cast<std::uint8_t>(rng()) : kEdges[pick(sizeof kEdges)];
          }
          break;
        case 2:  // cut the end
          // The + 1 allows both extremes: 10 bytes are cut to a length from 0 to 10.
          input.resize(pick(input.size() + 1));
          break;
        case 3: {  // insert random bytes
          std::size_t at = pick(input.size() + 1);
          std::size_t n = 1 + pick(8);
          for (std::size_t k = 0; k < n; ++k) input.insert(input.begin() + static_cast<long>(at), static_cast<std::uint8_t>(rng()));
          break;
        }
        case 4: {  // erase a range
          if (input.empty()) break;
          std::size_t at = pick(input.size());
          // Keeps the range inside the input: with 10 bytes and at = 7, n is 1 to 3.
          std::size_t n = 1 + pick(std::min<std::size_t>(8, input.size() - at));
          input.erase(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + n));
          break;
        }
        case 5: {  // splice the tail of another input
          const auto& other = corpus[pick(corpus.size())];
          std::size_t at = pick(input.size() + 1);
          std::size_t from = pick(other.size() + 1);
          input.resize(at);
          input.insert(input.end(), other.begin() + static_cast<long>(from), other.end());
          break;
        }
        default: {  // repeat a chunk
          if (input.empty()) break;
          std::size_t at = pick(input.size());
          std::size_t n = 1 + pick(std::min<std::size_t>(16, input.size() - at));
          // Copied first, because a vector's insert must not be given a range of the same vector.
          std::vector<std::uint8_t> chunk(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + n));
          input.insert(input.begin() + static_cast<long>(at), chunk.begin(), chunk.end());
          break;
        }
      }
    }
    // The limit applies after the steps, so the input may be longer in between, and a corpus entry
    // that is too long gets cut as well.
    if (input.size() > max_size) input.resize(max_size);
    target(input);
  }
}

}  // namespace velmora::testing

// Replays a fuzz target's seed corpus as a plain test: every seed, every prefix of it, and each seed with one
// byte changed at a spread of places, go through the target once. A crash, a sanitizer report or a failed check
// in the target fails the run; with a fuzzing engine the same target explores further.
//
//   <target>_replay CORPUS_FOLDER

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& bytes) {
  // A copy of exactly the input's size, so that a read past its end is caught by the sanitizers.
  std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  std::size_t seeds = 0;
  std::size_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++seeds;
    run(seed);
    for (std::size_t length = 0; length < seed.size(); ++length, ++inputs) run(seed.substr(0, length));
    const std::size_t step = seed.size() / 64 + 1;
    for (std::size_t at = 0; at < seed.size(); at += step) {
      static constexpr unsigned char kReplacements[] = {0x00, 0xff, '<', '"', '\n'};
      for (const unsigned char replacement : kReplacements) {
        std::string changed = seed;
        changed[at] = static_cast<char>(replacement);
        run(changed);
        ++inputs;
      }
    }
  }
  if (seeds == 0) {
    std::fprintf(stderr, "no seeds in %s\n", argv[1]);
    return 1;
  }
  std::printf("%zu seeds, %zu inputs\n", seeds, inputs);
  return 0;
}

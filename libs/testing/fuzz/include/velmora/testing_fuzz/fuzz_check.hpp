#pragma once
// The pieces a fuzz target is written with: its input as text, and a check that ends the run at once when a
// property breaks, so that libFuzzer keeps the input as a crash and the replay test fails on it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing_fuzz {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A command line from fuzz input: the program's name, then the input cut at each NUL byte (no arguments for an
// empty input).
inline std::vector<std::string> arguments_of(std::string_view program, std::string_view text) {
  std::vector<std::string> arguments = {std::string(program)};
  for (std::size_t start = 0; !text.empty();) {
    const std::size_t end = text.find('\0', start);
    arguments.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return arguments;
}

inline std::span<const std::uint8_t> bytes_of(const std::uint8_t* data, std::size_t size) { return {data, size}; }

}  // namespace velmora::testing_fuzz

#define VELMORA_FUZZ_CHECK(condition) \
  ((condition) ? void() : ::velmora::testing_fuzz::check_failed(#condition, __FILE__, __LINE__))

#pragma once
// The pieces a fuzz target is written with: its input as text, and a check that ends the run at once when a
// property breaks, so that libFuzzer keeps the input as a crash and the replay test fails on it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace velmora::testing_fuzz {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes_of(const std::uint8_t* data, std::size_t size) { return {data, size}; }

}  // namespace velmora::testing_fuzz

#define VELMORA_FUZZ_CHECK(condition) \
  ((condition) ? void() : ::velmora::testing_fuzz::check_failed(#condition, __FILE__, __LINE__))

// The program's Internet checksum against the stack library's own (Debian's build, reached past the program's
// definition): the same value for every length and alignment, and the library calls the program's.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "../src/stack_checksum.hpp"

namespace {

using Sum = std::uint16_t (*)(const void*, int);

Sum library_sum() {
  void* library = ::dlopen("liblwip.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  // Looked up in the library itself: its own definition, not the one the program put in its place.
  return reinterpret_cast<Sum>(::dlsym(library, "lwip_standard_chksum"));
}

TEST(StackChecksumTest, TheLibraryCallsThisProgramsSum) {
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "lwip_standard_chksum"), reinterpret_cast<void*>(&lwip_standard_chksum));
  const Sum theirs = library_sum();
  ASSERT_NE(theirs, nullptr) << "the stack library is not loaded or has no lwip_standard_chksum";
  EXPECT_NE(reinterpret_cast<void*>(theirs), reinterpret_cast<void*>(&lwip_standard_chksum));
}

TEST(StackChecksumTest, SumsAsTheLibraryDoesForEveryLengthAndAlignment) {
  const Sum theirs = library_sum();
  ASSERT_NE(theirs, nullptr) << "the stack library is not loaded or has no lwip_standard_chksum";
  std::mt19937 random(7);
  std::vector<std::uint8_t> noise(70000 + 8);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  // All ones carries out of every word; a sum that is exactly 0xFFFF or 0 before folding tests the fold's ends.
  const std::vector<std::uint8_t> ones(70000 + 8, 0xFF);
  const std::vector<std::uint8_t> zeros(70000 + 8, 0x00);
  struct Data {
    const char* name;
    const std::vector<std::uint8_t>* bytes;
  };
  for (const Data& data : {Data{"noise", &noise}, Data{"ones", &ones}, Data{"zeros", &zeros}}) {
    for (const int length : {0, 1, 2, 3, 7, 8, 9, 15, 16, 31, 32, 33, 39, 40, 63, 64, 65, 1279, 1280, 1460, 1500,
                             65535, 70000}) {
      for (std::size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(testing::Message() << data.name << " length " << length << " offset " << offset);
        const std::uint8_t* start = data.bytes->data() + offset;
        EXPECT_EQ(lwip_standard_chksum(start, length), theirs(start, length));
      }
    }
  }
  // Random lengths at random places.
  for (int round = 0; round < 2000; ++round) {
    const std::size_t offset = random() % 1000;
    const int length = static_cast<int>(random() % 3000);
    EXPECT_EQ(lwip_standard_chksum(noise.data() + offset, length), theirs(noise.data() + offset, length))
        << "length " << length << " offset " << offset;
  }
  // A header with one word changed by one: sums differ (a sum that ignored some words would not).
  std::vector<std::uint8_t> header(noise.begin(), noise.begin() + 20);
  const std::uint16_t before = lwip_standard_chksum(header.data(), 20);
  header[13] ^= 1;
  EXPECT_NE(lwip_standard_chksum(header.data(), 20), before);
  EXPECT_EQ(lwip_standard_chksum(header.data(), 20), theirs(header.data(), 20));
}

// The copy that sums what it copies: the library calls this program's, which copies every byte and returns the sum
// of the copy, at every length and alignment of either end.
TEST(StackChecksumTest, TheCopyThatSumsCopiesAndSumsAsTheLibraryDoes) {
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "lwip_chksum_copy"), reinterpret_cast<void*>(&lwip_chksum_copy));
  const Sum theirs = library_sum();
  ASSERT_NE(theirs, nullptr) << "the stack library is not loaded or has no lwip_standard_chksum";
  std::mt19937 random(11);
  std::vector<std::uint8_t> noise(70000 + 8);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  const std::vector<std::uint8_t> ones(70000 + 8, 0xFF);
  std::vector<std::uint8_t> to(70000 + 16);
  const std::vector<std::uint8_t>* sources[] = {&noise, &ones};
  for (const std::vector<std::uint8_t>* from : sources) {
    for (const int length : {0, 1, 2, 31, 32, 33, 63, 64, 65, 95, 96, 1239, 1240, 1460, 65535, 70000}) {
      for (const std::size_t from_offset : {0, 1, 3}) {
        for (const std::size_t to_offset : {0, 2, 5}) {
          SCOPED_TRACE(testing::Message() << "length " << length << " from " << from_offset << " to " << to_offset);
          std::fill(to.begin(), to.end(), 0xA5);
          const std::uint8_t* source = from->data() + from_offset;
          const std::uint16_t sum = length <= 0xFFFF
                                        ? lwip_chksum_copy(to.data() + to_offset, source, static_cast<std::uint16_t>(length))
                                        : tarnwick::gateway::detail::internet_sum_copy(to.data() + to_offset, source,
                                                                                        static_cast<std::size_t>(length));
          EXPECT_EQ(sum, theirs(source, length));
          EXPECT_TRUE(std::equal(source, source + length, to.begin() + static_cast<std::ptrdiff_t>(to_offset)));
          // Nothing written around the copy.
          EXPECT_TRUE(std::all_of(to.begin(), to.begin() + static_cast<std::ptrdiff_t>(to_offset),
                                  [](std::uint8_t b) { return b == 0xA5; }));
          EXPECT_EQ(to[to_offset + static_cast<std::size_t>(length)], 0xA5);
        }
      }
    }
  }
}

// A remembered sum answers one question about exactly those bytes, once; any other question, and the same one
// asked again, is summed from the bytes.
TEST(StackChecksumTest, ARememberedSumAnswersOnce) {
  std::vector<std::uint8_t> bytes(100, 0x11);
  bytes[99] = 0x22;
  const std::uint16_t real = lwip_standard_chksum(bytes.data(), 100);
  const std::uint16_t shorter = lwip_standard_chksum(bytes.data(), 99);
  const std::uint16_t later = lwip_standard_chksum(bytes.data() + 1, 99);
  tarnwick::gateway::detail::remember_sum(bytes.data(), 100, 0x1234);
  EXPECT_EQ(lwip_standard_chksum(bytes.data(), 99), shorter);
  EXPECT_EQ(lwip_standard_chksum(bytes.data() + 1, 99), later);
  EXPECT_EQ(lwip_standard_chksum(bytes.data(), 100), 0x1234);
  EXPECT_EQ(lwip_standard_chksum(bytes.data(), 100), real);
  tarnwick::gateway::detail::remember_sum(bytes.data(), 100, 0x1234);
  tarnwick::gateway::detail::forget_sum();
  EXPECT_EQ(lwip_standard_chksum(bytes.data(), 100), real);
}

}  // namespace

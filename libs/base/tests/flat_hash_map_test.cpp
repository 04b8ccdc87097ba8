/*
 * Checks FlatHashMap through its public calls, mostly by running the same operations on a second
 * container and comparing the two. The first test replays random inserts, erasures, lookups and
 * rehashes against std::unordered_map, the second compares a table with 64-byte slot alignment to
 * a default one, and the third covers move-only values and giving memory back. Each test builds
 * its own maps, so no state passes between them.
 */
#include "velmora/base/flat_hash_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>

namespace velmora {
namespace {

TEST(FlatHashMapTest, AgreesWithUnorderedMapUnderRandomOperations) {
  FlatHashMap<int, int> flat;
  std::unordered_map<int, int> reference;
  // The fixed seed makes each run repeat the same operations. With only 600 possible keys over
  // 200000 steps, keys are often inserted again, erased and looked up while absent.
  std::mt19937 rng(7);
  for (int step = 0; step < 200000; ++step) {
    const int key = static_cast<int>(rng() % 600);
    switch (rng() % 5) {
      case 0:
      case 1: {
        // The value is the step number, so a second insert offers a different value. A key stored
        // at step 10 and tried again at step 50 must report no insertion and still hold 10.
        auto [it, inserted] = flat.try_emplace(key, step);
        auto [rit, rinserted] = reference.try_emplace(key, step);
        ASSERT_EQ(inserted, rinserted);
        ASSERT_EQ(it->second, rit->second);
        break;
      }
      case 2: {
        auto it = flat.find(key);
        auto rit = reference.find(key);
        // Both maps must agree on presence before the erase below, which relies on the reference's
        // answer to know that the flat iterator is not end().
        ASSERT_EQ(it == flat.end(), rit == reference.end());
        if (rit != reference.end()) {
          flat.erase(it);
          reference.erase(rit);
        }
        break;
      }
      case 3: {
        auto it = flat.find(key);
        auto rit = reference.find(key);
        ASSERT_EQ(it == flat.end(), rit == reference.end());
        if (rit != reference.end()) {
          ASSERT_EQ(it->second, rit->second);
        }
        break;
      }
      default:
        // Draw 4 does nothing except on steps divisible by 1000, where the table is rebuilt in the
        // middle of the sequence and must keep its contents.
        if (step % 1000 == 0) flat.rehash(0);
    }
    ASSERT_EQ(flat.size(), reference.size());
  }
  // at() throws for a key the reference lacks, and the count shows entries that the walk skipped
  // or visited twice.
  std::size_t seen = 0;
  for (const auto& [k, v] : flat) {
    ASSERT_EQ(reference.at(k), v);
    ++seen;
  }
  EXPECT_EQ(seen, reference.size());
  // Never more than half the slots in use.
  EXPECT_LE(flat.size() * 2, flat.bucket_count());
}

// Slots aligned to cache lines: every entry starts on a line, through growth, erasure and a rehash, and the table
// keeps what an unaligned one keeps.
TEST(FlatHashMapTest, LineAlignedSlotsHoldWhatPlainOnesHold) {
  struct Wide {
    // Nine words of 8 bytes make 72 bytes, so entries packed end to end could not all begin at
    // multiples of 64.
    std::uint64_t words[9] = {};  // a little over one line
  };
  FlatHashMap<int, Wide, std::hash<int>, std::equal_to<int>, 64> aligned;
  FlatHashMap<int, Wide> plain;
  for (int i = 0; i < 500; ++i) {
    Wide w;
    w.words[0] = static_cast<std::uint64_t>(i) * 3;
    aligned.try_emplace(i, w);
    plain.try_emplace(i, w);
  }
  // Removes 0, 3, up to 498, which is 167 entries, and leaves 333 for the rehash to move.
  for (int i = 0; i < 500; i += 3) {
    aligned.erase(aligned.find(i));
    plain.erase(plain.find(i));
  }
  aligned.rehash(0);
  ASSERT_EQ(aligned.size(), plain.size());
  for (const auto& [key, value] : plain) {
    auto it = aligned.find(key);
    ASSERT_NE(it, aligned.end());
    EXPECT_EQ(it->second.words[0], value.words[0]);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&*it) % 64, 0u);
  }
}

TEST(FlatHashMapTest, EraseWhileIteratingMoveOnlyValuesAndShrinking) {
  FlatHashMap<std::string, std::unique_ptr<int>> map;
  for (int i = 0; i < 1000; ++i) map.try_emplace(std::to_string(i), std::make_unique<int>(i));
  const std::size_t grown = map.bucket_count();
  // After an erase the walk goes on from the returned iterator without advancing it; using the old
  // iterator or stepping once more could miss an entry.
  for (auto it = map.begin(); it != map.end();) {
    if (*it->second % 3 != 0) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  // The multiples of 3 from 0 to 999 number 334. 999 is one of them, while 998 leaves a remainder
  // of 2 and is gone.
  EXPECT_EQ(map.size(), 334u);
  EXPECT_EQ(*map.find("999")->second, 999);
  EXPECT_EQ(map.find("998"), map.end());
  map.rehash(0);
  EXPECT_LT(map.bucket_count(), grown);
  EXPECT_EQ(*map.find("3")->second, 3);
  for (int i = 0; i < 1000; i += 3) map.erase(map.find(std::to_string(i)));
  EXPECT_TRUE(map.empty());
  map.rehash(0);
  EXPECT_EQ(map.bucket_count(), 0u);  // an empty table gives its memory back
  // A table that has dropped to zero buckets must still be able to grow again on the next insert.
  EXPECT_TRUE(map.try_emplace("again", std::make_unique<int>(1)).second);
}

}  // namespace
}  // namespace velmora

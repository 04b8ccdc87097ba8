// Frame copies: rows of a frame copied exactly (and nothing beside them) whatever the distance between source and
// copy, on the UI thread and on the copier's threads, a large copy cut into pieces.

#include "velmora/ui/models/frame_copier.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::ui::models {
namespace {

std::vector<uint8_t> copy_pattern(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return bytes;
}

// What a copy of `rows` from `from` onto `before` must give, byte by byte.
std::vector<uint8_t> copied_onto(const std::vector<uint8_t>& before, const uint8_t* from, const FrameRows& rows) {
  std::vector<uint8_t> out = before;
  for (std::size_t row = 0; row < rows.count; ++row) {
    for (std::size_t i = 0; i < rows.rowBytes; ++i) {
      const std::size_t at = rows.first + row * rows.stride + i;
      out[at] = from[at];
    }
  }
  return out;
}

// One buffer holds source and copy, so that the copy lies `gap` bytes after the source modulo 4096: the distances
// near a multiple of 4096 take the backward path, the others the library's copy or the streamed one.
TEST(FrameCopies, RowsAreCopiedExactlyAtEveryDistanceBetweenSourceAndCopy) {
  struct Case {
    std::string what;
    FrameRows rows;
  };
  const std::vector<Case> cases = {
      {"a whole frame, not a multiple of a line", FrameRows::whole(70000 + 37)},
      {"a frame copied in several library calls, the last one short", FrameRows::whole((std::size_t{3} << 18) + 4099)},
      {"packed rows copied in several library calls", FrameRows{4096, 7680, 7680, 140}},
      {"a part of rows, left edge inside a line", FrameRows{3 * 15360 + 100 * 4, 15360, 640 * 4 + 12, 40}},
      {"rows shorter than four lines", FrameRows{8, 1000, 200, 12}},
      {"packed rows (one run)", FrameRows{0, 4096, 4096, 9}},
      {"nothing", FrameRows{0, 64, 0, 3}},
  };
  struct Copy {
    const char* name;
    void (*copy)(uint8_t*, const uint8_t*, const FrameRows&);
  };
  for (const Copy& copy : {Copy{"cached", &copyFrameRows}, Copy{"streamed", &streamFrameRows}}) {
    for (const Case& c : cases) {
      for (std::size_t gap : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{40}, std::size_t{63},
                              std::size_t{64}, std::size_t{2048}, std::size_t{4095}}) {
        const std::size_t size = c.rows.end() + 64;
        std::vector<uint8_t> memory(2 * size + 2 * 4096 + 64, 0);
        uint8_t* from = memory.data();
        const std::size_t start = size + 4096;
        uint8_t* into = from + start + ((gap + 4096 - start % 4096) % 4096);
        const std::vector<uint8_t> source = copy_pattern(size, 7);
        std::memcpy(from, source.data(), size);
        const std::vector<uint8_t> before = copy_pattern(size, 200);
        std::memcpy(into, before.data(), size);
        copy.copy(into, from, c.rows);
        ASSERT_EQ((reinterpret_cast<std::uintptr_t>(into) - reinterpret_cast<std::uintptr_t>(from)) % 4096, gap);
        EXPECT_EQ(std::vector<uint8_t>(into, into + size), copied_onto(before, from, c.rows))
            << copy.name << ": " << c.what << ", copy " << gap << " bytes after the source modulo 4096";
      }
    }
  }
}

TEST(FrameCopies, TheThreadCopierCutsALargeCopyIntoPiecesAndCopiesOnlyItsRows) {
  runtime::ManualScheduler scheduler;
  ThreadFrameCopier copier(scheduler, 1, 3);
  struct Case {
    std::string what;
    FrameRows rows;
  };
  const std::size_t stride = 3840 * 4;
  const std::vector<Case> cases = {
      {"a whole frame of 13 MB, three pieces", FrameRows::whole(13 * (std::size_t{1} << 20) + 4)},
      {"a whole frame of 9 MB, two pieces", FrameRows::whole(9 * (std::size_t{1} << 20) + 4)},
      {"the shown rows of a wide frame", FrameRows{stride * 10 + 256 * 4, stride, 1920 * 4, 1500}},
      {"two rows only: at most two pieces", FrameRows{0, std::size_t{6} << 20, std::size_t{6} << 20, 2}},
      {"below a piece: one", FrameRows::whole(4096)},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> source = copy_pattern(c.rows.end(), 3);
    const std::vector<uint8_t> before = copy_pattern(c.rows.end(), 99);
    auto into = std::make_unique_for_overwrite<uint8_t[]>(before.size());
    std::memcpy(into.get(), before.data(), before.size());
    runtime::Task<PictureBytes> copying = copier.copyRows(source, std::move(into), c.rows);
    copier.idle();
    scheduler.run_pending();
    ASSERT_TRUE(copying.is_ready()) << c.what;
    const PictureBytes& copy = copying.result();
    EXPECT_TRUE(std::vector<uint8_t>(copy.get(), copy.get() + before.size()) ==
                copied_onto(before, source.data(), c.rows))
        << c.what;
  }
  // Rows said to reach past the source are not read past it: the whole source is copied instead.
  const std::vector<uint8_t> short_source = copy_pattern(1000, 5);
  runtime::Task<PictureBytes> clipped =
      copier.copyRows(short_source, std::make_unique<uint8_t[]>(4000), FrameRows{0, 1000, 1000, 4});
  copier.idle();
  scheduler.run_pending();
  ASSERT_TRUE(clipped.is_ready());
  EXPECT_EQ(std::memcmp(clipped.result().get(), short_source.data(), short_source.size()), 0);
}

// The UI thread copies the pieces no thread took yet: with the copier's one thread busy on a first copy, the
// helping thread ends the others itself, every byte in place.
TEST(FrameCopies, TheUiThreadHelpsWithThePiecesNoThreadTookYet) {
  runtime::ManualScheduler scheduler;
  ThreadFrameCopier copier(scheduler, 1, 1);
  std::vector<std::vector<uint8_t>> sources;
  for (int i = 0; i < 6; ++i) sources.push_back(copy_pattern((std::size_t{3} << 20) + 4 * i, static_cast<uint8_t>(i)));
  std::vector<runtime::Task<PictureBytes>> copies;
  for (const auto& source : sources) {
    copies.push_back(copier.copy(source, std::make_unique_for_overwrite<uint8_t[]>(source.size())));
  }
  copier.help();
  copier.idle();
  scheduler.run_pending();
  for (std::size_t i = 0; i < copies.size(); ++i) {
    ASSERT_TRUE(copies[i].is_ready()) << i;
    EXPECT_EQ(std::memcmp(copies[i].result().get(), sources[i].data(), sources[i].size()), 0) << i;
  }
}

}  // namespace
}  // namespace velmora::ui::models

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include "tarnwick/logging/rolling_log_file.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::logging {
namespace {

// A local wall time on a fixed day; the day boundary is where the process's time zone puts it.
std::time_t local_time(int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = 2026 - 1900;
  parts.tm_mon = 2;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

struct FixedClock {
  std::time_t now = local_time(1, 12, 0, 0);
  WallClock clock() {
    return [this] { return now; };
  }
};

TEST(RollingLogFile, RotationShiftsOlderFilesAndDropsTheOldest) {
  velmora::testing::TempDir dir;
  const auto path = dir / "tarnwick.log";
  velmora::testing::write_file(path, "current\n");
  velmora::testing::write_file(dir / "tarnwick.log.1", "older\n");
  velmora::testing::write_file(dir / "tarnwick.log.2", "oldest\n");
  FixedClock clock;
  auto file = RollingLogFile::create({path.string(), 100, 2}, clock.clock());
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write_all("one\n"));
  EXPECT_EQ(velmora::testing::read_file(path), "current\none\n");  // the first write of a process never rotates by date
  clock.now = local_time(2, 0, 0, 1);
  ASSERT_TRUE((*file)->write_all("two\n"));
  EXPECT_EQ(velmora::testing::read_file(path), "two\n");
  EXPECT_EQ(velmora::testing::read_file(dir / "tarnwick.log.1"), "current\none\n");
  EXPECT_EQ(velmora::testing::read_file(dir / "tarnwick.log.2"), "older\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "tarnwick.log.3"));
}

// Every older file moves one number up, also across gaps in the numbering; names rotation never makes ("<path>.0",
// "<path>.05") and numbers past the count stay where they are.
TEST(RollingLogFile, RotationShiftsAcrossGapsAndLeavesOtherNames) {
  velmora::testing::TempDir dir;
  const auto path = dir / "tarnwick.log";
  const std::pair<std::string, std::string> before[] = {
      {"tarnwick.log", "p0\n"},      {"tarnwick.log.2", "p2\n"},  {"tarnwick.log.5", "p5\n"},
      {"tarnwick.log.05", "z\n"},    {"tarnwick.log.0", "zero\n"}, {"tarnwick.log.10", "ten\n"},
      {"tarnwick.log.11", "eleven\n"}};
  for (const auto& [name, text] : before) velmora::testing::write_file(dir / name, text);
  FixedClock clock;
  auto file = RollingLogFile::create({path.string(), 1, 10}, clock.clock());
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write_all("x1\n"));  // continues the file it finds
  ASSERT_TRUE((*file)->write_all("x2\n"));  // finds it past the limit and rotates first
  const std::pair<std::string, std::string> after[] = {
      {"tarnwick.log", "x2\n"},   {"tarnwick.log.1", "p0\nx1\n"}, {"tarnwick.log.3", "p2\n"},
      {"tarnwick.log.6", "p5\n"}, {"tarnwick.log.05", "z\n"},     {"tarnwick.log.0", "zero\n"},
      {"tarnwick.log.11", "eleven\n"}};
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, std::size(after));
  for (const auto& [name, text] : after) EXPECT_EQ(velmora::testing::read_file(dir / name), text) << name;
}

// A count as large as the option takes: a rotation moves the files there are, not one number at a time up from
// the count, which would hold the log's lock for good.
TEST(RollingLogFile, TheLargestCountRotatesAtOnce) {
  velmora::testing::TempDir dir;
  const auto path = dir / "tarnwick.log";
  velmora::testing::write_file(path, "full\n");
  velmora::testing::write_file(dir / "tarnwick.log.7", "seventh\n");
  FixedClock clock;
  auto file = RollingLogFile::create({path.string(), 1, std::numeric_limits<std::uint64_t>::max()}, clock.clock());
  ASSERT_TRUE(file);
  // Kept alive past a failed wait, since the writing thread may still be in the rotation then.
  RollingLogFile* writer = file->release();
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  std::thread([writer, done] { done->set_value(writer->write_all("one\n") && writer->write_all("two\n")); }).detach();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the rotation did not end";
  EXPECT_TRUE(finished.get());
  delete writer;
  EXPECT_EQ(velmora::testing::read_file(path), "two\n");
  EXPECT_EQ(velmora::testing::read_file(dir / "tarnwick.log.1"), "full\none\n");
  EXPECT_EQ(velmora::testing::read_file(dir / "tarnwick.log.8"), "seventh\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "tarnwick.log.7"));
}

TEST(RollingLogFile, DayChangeAtMidnightRotatesBeforeTheSecondRecord) {
  velmora::testing::TempDir dir;
  const auto path = dir / "tarnwick.log";
  FixedClock clock;
  clock.now = local_time(1, 23, 59, 59);
  auto file = RollingLogFile::create({path.string(), 1 << 20, 10}, clock.clock());
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write_all("late\n"));
  clock.now = local_time(1, 23, 59, 59);
  ASSERT_TRUE((*file)->write_all("same second\n"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tarnwick.log.1"));
  clock.now = local_time(2, 0, 0, 1);
  ASSERT_TRUE((*file)->write_all("early\n"));
  EXPECT_EQ(velmora::testing::read_file(dir / "tarnwick.log.1"), "late\nsame second\n");
  EXPECT_EQ(velmora::testing::read_file(path), "early\n");
}

TEST(RollingLogFile, SizeLimitIsCheckedBeforeTheRecord) {
  velmora::testing::TempDir dir;
  const auto path = dir / "tarnwick.log";
  FixedClock clock;
  auto file = RollingLogFile::create({path.string(), 10, 0}, clock.clock());  // count 0 keeps one older file
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write_all("123456789\n"));  // exactly at the limit afterwards
  ASSERT_TRUE((*file)->write_all("a longer record than the limit\n"));
  ASSERT_TRUE((*file)->write_all("third\n"));
  EXPECT_EQ(velmora::testing::read_file(dir / "tarnwick.log.1"), "a longer record than the limit\n");
  EXPECT_EQ(velmora::testing::read_file(path), "third\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "tarnwick.log.2"));
}

TEST(RollingLogFile, ExistingLargeFileIsContinuedThenRotated) {
  velmora::testing::TempDir dir;
  const auto path = dir / "tarnwick.log";
  velmora::testing::write_file(path, std::string(64, 'x'));
  FixedClock clock;
  auto file = RollingLogFile::create({path.string(), 16, 3}, clock.clock());
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write_all("first\n"));
  EXPECT_EQ(velmora::testing::read_file(path), std::string(64, 'x') + "first\n");
  ASSERT_TRUE((*file)->write_all("second\n"));
  EXPECT_EQ(velmora::testing::read_file(path), "second\n");
  EXPECT_EQ(velmora::testing::read_file(dir / "tarnwick.log.1"), std::string(64, 'x') + "first\n");
}

TEST(RollingLogFile, MissingDirectoryIsCreatedAndNothingIsOpenedBeforeTheFirstRecord) {
  velmora::testing::TempDir dir;
  const auto path = dir / "a" / "b" / "tarnwick.log";
  auto file = RollingLogFile::create({path.string(), 100, 2});
  ASSERT_TRUE(file);
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  ASSERT_TRUE((*file)->write_all(""));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  ASSERT_TRUE((*file)->write_all("hello\n"));
  EXPECT_EQ(velmora::testing::read_file(path), "hello\n");
}

TEST(RollingLogFile, BlankPathAndUnwritablePlaces) {
  auto blank = RollingLogFile::create({"", 100, 2});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "A filename is required to be set and can not be blank");
  velmora::testing::TempDir dir;
  velmora::testing::write_file(dir / "plain", "a file, not a directory");
  auto file = RollingLogFile::create({(dir / "plain" / "tarnwick.log").string(), 100, 2});
  ASSERT_TRUE(file);
  auto written = (*file)->write_all("lost\n");
  ASSERT_FALSE(written);
  // The next record tries again rather than giving up for good.
  EXPECT_FALSE((*file)->write_all("again\n"));
}

}  // namespace
}  // namespace tarnwick::logging

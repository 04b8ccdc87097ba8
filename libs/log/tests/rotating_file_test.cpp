// The rotating log file on the test's own wall times: names and limits of both naming schemes, the found-file
// rules, and the refusals every log file shares (links, other users' files, pipes, a record cut short).

#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>

#include "velmora/log/rotating_file.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::log {
namespace {

using velmora::testing::read_file;
using velmora::testing::write_file;

// A local wall time in March 2026; the day boundary is where the process's time zone puts it.
WallTime local_time(int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = 2026 - 1900;
  // Months count from 0 in std::tm, so 2 is March.
  parts.tm_mon = 2;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving applies; a fixed 0 or 1 could
  // shift the hour in some time zones.
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

// Fields not set here, such as regular_file_only and file_mode, keep the defaults of RotationRule.
RotationRule rule(std::uint64_t bytes, FoundFile found, CutShortRecord cut = CutShortRecord::kNextOnNewLine) {
  RotationRule r;
  r.rotate_at_bytes = bytes;
  r.found_file = found;
  r.cut_short = cut;
  return r;
}

// A set, because directory iteration has no fixed order and the tests compare whole folders.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Sets access and modification time alike; the modification time is the one RotatingFile reads as
// the start of a found file. A failed assertion here returns from this helper only, and the
// calling test goes on.
void set_mtime(const std::filesystem::path& path, WallTime when) {
  const timeval times[2] = {{std::chrono::system_clock::to_time_t(when), 0}, {std::chrono::system_clock::to_time_t(when), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Each case puts a file in place before the writer exists and looks at where the first record
// lands. A continued file is never rotated by the first write, because no previous write is known
// yet; a judged one is measured by its size and modification time first.
TEST(RotatingFile, TheFoundFileRuleDecidesTheFirstRecord) {
  struct Case {
    const char* what;
    FoundFile found;
    std::string found_text;
    bool from_yesterday;
    bool rotated_first;
  } cases[] = {
      {"continued: a large file", FoundFile::kContinued, std::string(64, 'x'), false, false},
      {"continued: a file of an earlier day", FoundFile::kContinued, "old\n", true, false},
      {"judged: a file at the limit", FoundFile::kJudged, std::string(16, 'x'), false, true},
      {"judged: a file just below the limit", FoundFile::kJudged, std::string(15, 'x'), false, false},
      {"judged: a file of an earlier day", FoundFile::kJudged, "old\n", true, true},
      {"judged: an empty file of an earlier day counts as begun now", FoundFile::kJudged, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velmora::testing::TempDir dir;
    const auto path = dir / "node.log";
    write_file(path, c.found_text);
    const WallTime now = local_time(2, 9, 0, 0);
    // Has to come after write_file, which leaves the real clock's time on the file. Both times lie
    // before the write at 09:00 on the 2nd, but only 22:00 on the 1st falls on another local day.
    set_mtime(path, c.from_yesterday ? local_time(1, 22, 0, 0) : local_time(2, 8, 0, 0));
    // The limit is compared with the size before the record is added: 16 bytes found reach it and
    // rotate, while 15 do not, although "first\n" then takes the file to 21.
    RotatingFile file(std::make_unique<NumberedNames>(path, 3), rule(16, c.found));
    ASSERT_TRUE(file.write("first\n", now));
    if (c.rotated_first) {
      EXPECT_EQ(read_file(path), "first\n");
      EXPECT_EQ(read_file(dir / "node.log.1"), c.found_text);
    } else {
      EXPECT_EQ(read_file(path), c.found_text + "first\n");
      EXPECT_FALSE(std::filesystem::exists(dir / "node.log.1"));
    }
  }
}

TEST(RotatingFile, DaysAndSizesOnTheTestsClock) {
  // Both rules must give the same files here: the folder starts empty, so there is no found file
  // for them to differ on.
  for (const FoundFile found : {FoundFile::kContinued, FoundFile::kJudged}) {
    SCOPED_TRACE(found == FoundFile::kContinued ? "continued" : "judged");
    velmora::testing::TempDir dir;
    const auto path = dir / "a.log";
    RotatingFile file(std::make_unique<NumberedNames>(path, 2), rule(10, found));
    ASSERT_TRUE(file.write("late\n", local_time(1, 23, 59, 59)));
    ASSERT_TRUE(file.write("same\n", local_time(1, 23, 59, 59)));  // 10 bytes now: at the limit
    ASSERT_TRUE(file.write("early\n", local_time(2, 0, 0, 1)));
    EXPECT_EQ(read_file(dir / "a.log.1"), "late\nsame\n");
    // The file holds the 6 bytes of "early\n", below the limit of 10, so this record of 31 bytes
    // is appended whole and takes it to 37. A record is never split over two files.
    ASSERT_TRUE(file.write("a longer record than the limit\n", local_time(2, 0, 0, 2)));  // below it before
    // Rotates on size alone, since the day has not changed.
    ASSERT_TRUE(file.write("next\n", local_time(2, 0, 0, 3)));
    // Rotates on the day alone: "next\n" is only 5 bytes. This third rotation removes
    // "late\nsame\n", which had reached number 2, and moves the other two files up by one.
    ASSERT_TRUE(file.write("next day\n", local_time(3, 0, 0, 0)));
    // Two older files kept: the oldest went.
    EXPECT_EQ(read_file(path), "next day\n");
    EXPECT_EQ(read_file(dir / "a.log.1"), "next\n");
    EXPECT_EQ(read_file(dir / "a.log.2"), "early\na longer record than the limit\n");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.log", "a.log.1", "a.log.2"}));
  }
}

TEST(RotatingFile, StampedNamesCarryTheStartAndKeepTheNewest) {
  velmora::testing::TempDir dir;
  // Two older files from earlier days, one of them not of this base name, and one that only looks alike.
  write_file(dir / "svc_r2026-02-01_00-00-00.log", "oldest\n");
  write_file(dir / "svc_r2026-02-02_00-00-00.log", "older\n");
  write_file(dir / "other_r2026-01-01_00-00-00.log", "not ours\n");
  write_file(dir / "svc_r2026-01-01_00-00-00.txt", "not a log\n");
  // Each rotation below leaves three stamped svc files and prunes one: the first removes
  // 2026-02-01, the second 2026-02-02. The other_ file fails the prefix test and the .txt file the
  // extension test, so neither is counted or removed.
  RotatingFile file(std::make_unique<StampedNames>(dir.path(), "svc", 2), rule(1 << 20, FoundFile::kJudged));
  EXPECT_EQ(file.current_path(), dir / "svc_rCURRENT.log");
  ASSERT_TRUE(file.write("one\n", local_time(1, 8, 30, 5)));
  // The new day moves the current file aside under the time it was begun, 08:30:05 on the 1st, not
  // the time of this write.
  ASSERT_TRUE(file.write("two\n", local_time(2, 0, 0, 0)));
  // The same start second twice: the second name gets a number.
  ASSERT_TRUE(file.write("three\n", local_time(3, 0, 0, 0)));
  EXPECT_EQ(read_file(dir / "svc_r2026-03-01_08-30-05.log"), "one\n");
  EXPECT_EQ(read_file(dir / "svc_r2026-03-02_00-00-00.log"), "two\n");
  EXPECT_EQ(read_file(dir / "svc_rCURRENT.log"), "three\n");
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"svc_rCURRENT.log", "svc_r2026-03-01_08-30-05.log", "svc_r2026-03-02_00-00-00.log",
                                   "other_r2026-01-01_00-00-00.log", "svc_r2026-01-01_00-00-00.txt"}));

  velmora::testing::TempDir again;
  // Every 4-byte record fills its file to the limit, so each following write rotates. With all
  // files begun at noon, the second rotation finds its stamped name taken and adds _1.
  RotatingFile twice(std::make_unique<StampedNames>(again.path(), "svc", 5), rule(4, FoundFile::kJudged));
  const WallTime noon = local_time(5, 12, 0, 0);
  ASSERT_TRUE(twice.write("aaaa", noon));
  ASSERT_TRUE(twice.write("bbbb", noon));
  ASSERT_TRUE(twice.write("cccc", noon));
  EXPECT_EQ(read_file(again / "svc_r2026-03-05_12-00-00.log"), "aaaa");
  EXPECT_EQ(read_file(again / "svc_r2026-03-05_12-00-00_1.log"), "bbbb");
  EXPECT_EQ(read_file(again / "svc_rCURRENT.log"), "cccc");
}

TEST(RotatingFile, LinksOtherUsersFilesAndPipesTakeNoRecords) {
  ASSERT_EQ(::geteuid(), 0u) << "giving a file to another user needs root, as CI has";
  for (const FoundFile found : {FoundFile::kContinued, FoundFile::kJudged}) {
    SCOPED_TRACE(found == FoundFile::kContinued ? "continued" : "judged");
    velmora::testing::TempDir dir;
    write_file(dir / "secret", "keep\n");
    std::filesystem::create_symlink(dir / "secret", dir / "linked.log");
    RotatingFile linked(std::make_unique<NumberedNames>(dir / "linked.log", 2), rule(1 << 20, found));
    auto through_link = linked.write("planted\n", local_time(1, 1, 0, 0));
    ASSERT_FALSE(through_link);
    // The open does not follow links, so it fails with ELOOP and the link's target is left as it
    // was.
    EXPECT_EQ(through_link.error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_file(dir / "secret"), "keep\n");

    write_file(dir / "theirs.log", "theirs\n");
    // Root may open the file whoever owns it, so the refusal below comes from comparing the owner
    // with the effective user, not from the file's permissions.
    ASSERT_EQ(::chown((dir / "theirs.log").c_str(), 65534, 65534), 0);
    RotatingFile theirs(std::make_unique<NumberedNames>(dir / "theirs.log", 2), rule(1 << 20, found));
    auto planted = theirs.write("mine\n", local_time(1, 1, 0, 0));
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error(), std::errc::operation_not_permitted);
    EXPECT_EQ(read_file(dir / "theirs.log"), "theirs\n");

    // A named pipe nobody reads fails at once instead of holding the writer; with a reader it takes records unless
    // only regular files may.
    ASSERT_EQ(::mkfifo((dir / "pipe.log").c_str(), 0600), 0);
    RotatingFile unread(std::make_unique<NumberedNames>(dir / "pipe.log", 2), rule(1 << 20, found));
    auto nobody = unread.write("lost\n", local_time(1, 1, 0, 0));
    ASSERT_FALSE(nobody);
    // ENXIO is what a non-blocking open for writing gives on a pipe without a reader.
    EXPECT_EQ(nobody.error(), std::errc::no_such_device_or_address);
    // Without O_NONBLOCK this open would wait for a writer and the test would hang. It must stay
    // open for the writers below, which would otherwise fail for want of a reader before reaching
    // their own checks.
    const int reader = ::open((dir / "pipe.log").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    RotationRule regular = rule(1 << 20, found);
    regular.regular_file_only = true;
    RotatingFile refusing(std::make_unique<NumberedNames>(dir / "pipe.log", 2), regular);
    auto refused = refusing.write("refused\n", local_time(1, 1, 0, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::invalid_argument);
    RotatingFile drained(std::make_unique<NumberedNames>(dir / "pipe.log", 2), rule(1 << 20, found));
    ASSERT_TRUE(drained.write("read\n", local_time(1, 1, 0, 0)));
    char buffer[16] = {};
    // Exactly 5 bytes also shows that the refused writer put nothing into the pipe; its record
    // would have come out first.
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "read\n");
    ::close(reader);
  }
}

TEST(RotatingFile, AFileRemovedUnderTheWriterIsStartedAnew) {
  velmora::testing::TempDir dir;
  // The logs folder does not exist yet; the first write creates it after a failed open, and the
  // write after the removal does so again.
  RotatingFile file(std::make_unique<StampedNames>(dir / "logs", "svc", 3), rule(1 << 20, FoundFile::kJudged));
  ASSERT_TRUE(file.write("before\n", local_time(1, 1, 0, 0)));
  // The writer still holds its descriptor, and writing to it would succeed out of sight. The link
  // count of 0 makes the next write close it and open the path again.
  std::filesystem::remove_all(dir / "logs");
  ASSERT_TRUE(file.write("after\n", local_time(1, 1, 0, 1)));
  EXPECT_EQ(read_file(dir / "logs" / "svc_rCURRENT.log"), "after\n");
}

// A file-size limit of the process stands in for a full disk: the write that crosses it is cut short.
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &before_);
    // Only the soft limit is lowered. The hard limit stays as it was, so lift can raise the soft
    // one again without privileges.
    const rlimit limited{bytes, before_.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("setrlimit failed");
  }
  // Covers a scope left early; after an explicit lift it merely sets the same values again.
  ~FileSizeLimit() { lift(); }
  void lift() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit before_{};
};

// The second record is cut in the middle under both rules. One keeps the part and starts the next
// record on a new line; the other truncates the file back to where the record began.
TEST(RotatingFile, ARecordCutShortEitherEndsItsLineOrIsTakenBack) {
  struct Case {
    CutShortRecord cut;
    std::string expected;
  } cases[] = {
      {CutShortRecord::kNextOnNewLine, "first\nsecond r\nthird\n"},
      {CutShortRecord::kTakenBack, "first\nthird\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    velmora::testing::TempDir dir;
    RotatingFile file(std::make_unique<NumberedNames>(dir / "cut.log", 2), rule(1 << 20, FoundFile::kContinued, c.cut));
    ASSERT_TRUE(file.write("first\n", local_time(1, 1, 0, 0)));
    {
      // "first\n" takes 6 of the 14 bytes, so only the 8 bytes "second r" fit and the rest fails.
      // Taking them back truncates the file from 14 to 6.
      FileSizeLimit limit(14);
      auto cut = file.write("second record\n", local_time(1, 1, 0, 1));
      // The limit holds for the whole process, so it is lifted before the checks, whose own output
      // may go to a file.
      limit.lift();
      ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error(), std::errc::file_too_large);
    }
    // Under kNextOnNewLine a newline is written ahead of this record; under kTakenBack the file
    // was closed after the failure and is opened again here.
    ASSERT_TRUE(file.write("third\n", local_time(1, 1, 0, 2)));
    EXPECT_EQ(read_file(dir / "cut.log"), c.expected);
  }
}

}  // namespace
}  // namespace velmora::log

// The file list's column rules and cell texts; the modified time checked against Python's time.strftime of the same
// seconds in the same local time zone.

#include <gtest/gtest.h>

#include <sstream>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/desktop/pages/file_columns.hpp"

namespace velmora::ui::desktop::pages {
namespace {

TEST(FileColumnsTest, WidthsFollowTheWindowInProportionAndKeepADraggedWidthsShare) {
  FileColumns c;
  layout_columns(c, 1000);
  EXPECT_DOUBLE_EQ(c.name, 115);
  EXPECT_DOUBLE_EQ(c.modified, 115);
  EXPECT_DOUBLE_EQ(c.size, 115);
  EXPECT_NEAR(c.min, 115.0 / 3, 1e-9);
  // The drag takes 40 from modified and gives it to name, so the widths become 155, 75 and 115; 75
  // is still above the minimum of about 38.3.
  ASSERT_TRUE(drag_columns(c.name, c.modified, 40, c.min));
  layout_columns(c, 1000);  // the same width changes nothing
  EXPECT_DOUBLE_EQ(c.name, 155);
  // Halving the window halves the dragged widths, not the first ones: 155, 75 and 115 become 77.5,
  // 37.5 and 57.5, and the minimum shrinks with them.
  layout_columns(c, 500);
  EXPECT_DOUBLE_EQ(c.name, 77.5);
  EXPECT_DOUBLE_EQ(c.modified, 37.5);
  EXPECT_DOUBLE_EQ(c.size, 57.5);
  EXPECT_NEAR(c.min, 115.0 / 6, 1e-9);
}

TEST(FileColumnsTest, ABorderMovesOnlyWhileBothSidesStayAboveTheMinimum) {
  struct Case {
    double left, right, dx;
    bool moved;
    double left_after, right_after;
  };
  // The minimum is 40 and is itself refused on either side: a drag of 60 would leave exactly 40,
  // while 59.5 leaves 40.5 and passes. A drag of 0 counts as moved.
  for (const Case& c : {Case{100, 100, 30, true, 130, 70}, Case{100, 100, -30, true, 70, 130},
                        Case{100, 100, 60, false, 100, 100},    // right would be 40: at the minimum
                        Case{100, 100, 59.5, true, 159.5, 40.5},
                        Case{100, 100, -60, false, 100, 100}, Case{100, 100, 0, true, 100, 100}}) {
    // drag_columns changes its arguments in place, so each case works on copies; a refused drag
    // must leave both as they were.
    double left = c.left, right = c.right;
    EXPECT_EQ(drag_columns(left, right, c.dx, 40), c.moved) << c.dx;
    EXPECT_DOUBLE_EQ(left, c.left_after) << c.dx;
    EXPECT_DOUBLE_EQ(right, c.right_after) << c.dx;
  }
}

TEST(FileColumnsTest, CellTextsOfDrivesDirectoriesAndFilesMatchPythonsLocalTime) {
  models::FileEntry drive{3, 1714575789, "C:", 0};
  models::FileEntry folder{1, 1714575789, "photos", 4096};
  models::FileEntry file{4, 1714575789, "notes.txt", 1536};
  // A drive's cell is a single space even though its entry carries a time.
  EXPECT_EQ(modified_cell_text(drive), " ");
  EXPECT_EQ(size_cell_text(drive), "");
  // The folder's 4096 is not shown; the file's 1536 bytes are 1536 / 1024 = 1.50 KB.
  EXPECT_EQ(size_cell_text(folder), "");
  EXPECT_EQ(size_cell_text(file), "1.50 KB");

  std::ostringstream seconds;
  // In UTC these include the epoch, the last second of a year and a leap day.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1714575789}, std::int64_t{1735689599}, std::int64_t{951782400}}) {
    seconds << t << "\n";
  }
  // The bar makes trailing blanks count: the test appends only "|", so the cell text itself must
  // end in three spaces.
  const auto python = velmora::testing::run_python(
      "import sys, time\n"
      "for line in sys.stdin.read().split():\n"
      "    print(time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(int(line))) + '   |')\n",
      {}, seconds.str());
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::istringstream expected(python.out);
  // Lines are matched by position, so this list must keep the order of the one written to Python.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{1714575789}, std::int64_t{1735689599}, std::int64_t{951782400}}) {
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    models::FileEntry entry{4, t, "f", 1};
    EXPECT_EQ(modified_cell_text(entry) + "|", line) << t;
    entry.entryType = 0;
    EXPECT_EQ(modified_cell_text(entry) + "|", line) << "a directory shows its time too";
  }
}

}  // namespace
}  // namespace velmora::ui::desktop::pages

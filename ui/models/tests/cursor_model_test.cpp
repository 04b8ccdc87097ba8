// The remote cursor of a session against the stand-in core: cursor images of the stream become the current cursor,
// memory stays bounded by id count, a cursor the core no longer keeps is asked for once, a clear forgets every
// cursor, and position reports move the cursor.

#include "velmora_ui/models/cursor_model.hpp"

#include <gtest/gtest.h>

#include "session_test_support.hpp"

namespace velmora::ui::models {
namespace {

class CursorModelTest : public testing::SessionFixture {
 protected:
  void start_session() {
    ShowRemoteCursorState::remove(registry, "123456789");
    start("123456789");
  }
  void push_cursor(const std::string& id, int hotx = 1, int hoty = 0, int width = 2, int height = 2) {
    std::vector<uint8_t> rgba(static_cast<std::size_t>(width * height * 4));
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i + id.size());
    ASSERT_TRUE(backdoor->parlane_test_push_cursor(sid().c_str(), id.c_str(), hotx, hoty, width, height, rgba.data()));
    settle();
  }
  CursorModel& cursors() { return ffi->cursorModel(); }
};

TEST_F(CursorModelTest, TheFirstCursorImageBecomesTheCurrentCursor) {
  start_session();
  int told = 0;
  auto listening = cursors().listen([&] { ++told; });
  push_cursor("7", 1, 0);
  EXPECT_EQ(cursors().id(), "7");
  ASSERT_NE(cursors().image(), nullptr);
  EXPECT_EQ(cursors().image()->width(), 2);
  EXPECT_EQ(cursors().image()->format(), PixelFormat::rgba8888);
  EXPECT_EQ(cursors().hotx(), 1);
  EXPECT_EQ(cursors().hoty(), 0);
  ASSERT_NE(cursors().cache(), nullptr);
  EXPECT_EQ(cursors().cache()->id, "7");
  EXPECT_EQ(cursors().cache()->peerId, "123456789");
  EXPECT_EQ(told, 1);
  EXPECT_EQ(ffi->ffiModel().cachedPeerData.lastCursorId, (Json{{"id", "7"}}));
}

TEST_F(CursorModelTest, MemoryIsBoundedByIdCount) {
  for (bool drawn : {false, true}) {
    start_session();
    if (drawn) ShowRemoteCursorState::init(registry, "123456789", true);
    for (int i = 1; i <= 66; ++i) push_cursor(std::to_string(i));
    EXPECT_EQ(cursors().id(), "66");
    EXPECT_EQ(cursors().imageIds().size(), drawn ? 64u : 1u) << drawn;
    EXPECT_EQ(cursors().imageIds().back(), "66");
    ASSERT_NE(cursors().record("1"), nullptr);
    EXPECT_EQ(cursors().record("1")->image, nullptr) << "the least recently used other cursor lost its pixels";
    for (int i = 2; i <= 66; ++i) EXPECT_NE(cursors().record(std::to_string(i))->image, nullptr) << i;
    ShowRemoteCursorState::remove(registry, "123456789");
  }
}

TEST_F(CursorModelTest, ACursorTheCoreDoesNotKeepIsAskedForOnceAndLeavesTheDefault) {
  start_session();
  push_cursor("7");
  push({{"name", "cursor_id"}, {"id", "9"}});
  for (int i = 0; i < 5; ++i) (void)cursors().image();
  settle();
  EXPECT_EQ(calls("session_get_cursor_shape"), 1u);
  EXPECT_EQ(backdoor->calls_of("session_get_cursor_shape")[0]["args"]["id"], "9");
  EXPECT_TRUE(logged("Cursor 9 is not kept by the core"));
  EXPECT_EQ(cursors().image(), nullptr) << "the view draws the default cursor";
  EXPECT_EQ(cursors().cache(), nullptr);

  // Switching back finds the kept record and its picture.
  push({{"name", "cursor_id"}, {"id", "7"}});
  ASSERT_NE(cursors().image(), nullptr);
  EXPECT_EQ(calls("session_get_cursor_shape"), 1u);
}

TEST_F(CursorModelTest, AClearWhileAFetchRunsForgetsTheCursorsAndTakesNewImages) {
  start_session();
  push_cursor("7");
  ASSERT_TRUE(backdoor->parlane_test_script("session_get_cursor_shape", R"({"never": true})"));
  push({{"name", "cursor_id"}, {"id", "9"}});
  EXPECT_EQ(calls("session_get_cursor_shape"), 1u);
  cursors().clear();
  settle();
  EXPECT_EQ(cursors().record("7"), nullptr);
  EXPECT_EQ(cursors().cache(), nullptr);
  EXPECT_EQ(cursors().x(), CursorModel::kNoPosition);
  EXPECT_TRUE(cursors().imageIds().empty());
  // An image of the cursor being fetched is taken as it comes.
  push_cursor("9");
  ASSERT_NE(cursors().image(), nullptr);
  EXPECT_EQ(cursors().cache()->id, "9");
  EXPECT_EQ(calls("session_get_cursor_shape"), 1u);
}

TEST_F(CursorModelTest, PositionReportsMoveTheCursor) {
  start_session();
  RemoteCursorMovedState::init(registry, "123456789", false);
  push({{"name", "cursor_position"}, {"x", "100"}, {"y", "-5.5"}});
  EXPECT_EQ(cursors().x(), 100);
  EXPECT_EQ(cursors().y(), -5.5);
  EXPECT_TRUE(RemoteCursorMovedState::find(registry, "123456789")->get()) << "an upstream session lets the peer move it";
  push({{"name", "cursor_position"}, {"x", "abc"}, {"y", "7"}});
  EXPECT_EQ(cursors().x(), 100) << "a text without a number keeps the coordinate";
  EXPECT_EQ(cursors().y(), 7);
  RemoteCursorMovedState::remove(registry, "123456789");
}

}  // namespace
}  // namespace velmora::ui::models

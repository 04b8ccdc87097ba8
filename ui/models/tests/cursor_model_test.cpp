// The remote cursor of a session against the stand-in core: cursor images of the stream become the current cursor,
// memory stays bounded by id count, a cursor the core no longer keeps is asked for once, a clear forgets every
// cursor, and position reports move the cursor.

#include "velmora/ui/models/cursor_model.hpp"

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

TEST_F(CursorModelTest, AHotSpotOutsideThePictureIsKeptOnItsPixels) {
  start_session();
  struct Case {
    int hotx, hoty;
    double x, y;
  } cases[] = {{1, 0, 1, 0}, {100, -5, 3, 0}, {-1, 2, 0, 1}, {3, 1, 3, 1}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "h" + std::to_string(n++);
    push_cursor(id, c.hotx, c.hoty, 4, 2);
    EXPECT_EQ(cursors().id(), id);
    EXPECT_EQ(cursors().hotx(), c.x) << c.hotx;
    EXPECT_EQ(cursors().hoty(), c.y) << c.hoty;
  }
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

// The core keeps the cursors it sent: one the model let go of comes back from the core with its picture, and a
// failing fetch is logged and leaves the default cursor.
TEST_F(CursorModelTest, ACursorTheModelLetGoOfIsFetchedBackFromTheCore) {
  start_session();
  for (int i = 1; i <= 70; ++i) push_cursor(std::to_string(i), 1, 0, 3, 2);
  backdoor->parlane_test_clear_call_log();
  push({{"name", "cursor_id"}, {"id", "1"}});
  for (int i = 0; i < 3; ++i) (void)cursors().image();
  settle();
  EXPECT_EQ(calls("session_get_cursor_shape"), 1u) << "the first cursor's pixels had gone";
  ASSERT_NE(cursors().image(), nullptr);
  EXPECT_EQ(cursors().image()->width(), 3);
  EXPECT_EQ(cursors().hotx(), 1);

  backdoor->script("session_get_cursor_shape", {{"error", {{"code", "BROKEN"}, {"message", "no shapes today"}}}});
  push({{"name", "cursor_id"}, {"id", "unknown-id"}});
  for (int i = 0; i < 3; ++i) (void)cursors().image();
  settle();
  EXPECT_TRUE(logged("Failed to fetch cursor unknown-id: no shapes today"));
  EXPECT_EQ(cursors().image(), nullptr);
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
  int told = 0;
  auto listening = cursors().listen([&] { ++told; });
  push({{"name", "cursor_position"}, {"x", "abc"}, {"y", "7"}});
  EXPECT_EQ(cursors().x(), 100) << "a text without a number fails the whole report";
  EXPECT_EQ(cursors().y(), -5.5);
  EXPECT_EQ(told, 0);
  RemoteCursorMovedState::remove(registry, "123456789");
}

// The remote side holds the mouse once it moves its cursor after the connection's first 2 seconds.
TEST_F(CursorModelTest, LateRemoteMovesTakeTheMouseForASecond) {
  start_session();
  auto report = [&] { push({{"name", "cursor_position"}, {"x", "10"}, {"y", "20"}}); };
  report();
  EXPECT_TRUE(cursors().gotMouseControl);
  EXPECT_FALSE(cursors().isPeerControlProtected());
  scheduler.advance(std::chrono::milliseconds(1999));
  report();
  EXPECT_TRUE(cursors().gotMouseControl) << "within the first 2 seconds";
  scheduler.advance(std::chrono::milliseconds(1));
  report();
  EXPECT_FALSE(cursors().gotMouseControl);
  EXPECT_TRUE(cursors().isPeerControlProtected());
  scheduler.advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(cursors().isPeerControlProtected());
  scheduler.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(cursors().isPeerControlProtected());
  // A clear starts the grace again with the next connection.
  cursors().clear();
  EXPECT_TRUE(cursors().gotMouseControl);
  report();
  EXPECT_TRUE(cursors().gotMouseControl);
}

class LocalCursorMoves : public CursorModelTest {
 protected:
  void connect(const nlohmann::json& displays) {
    start_session();
    push(testing::peer_info_event(displays, 0));
    drive(100);
  }
  // The mouse messages the remote side got since the last call (the core's log keeps them all).
  nlohmann::json mouse_moves() {
    nlohmann::json all = nlohmann::json::array();
    const nlohmann::json state = backdoor->take_json(backdoor->parlane_test_session_state(sid().c_str()));
    for (const auto& entry : state["input"]) {
      if (entry["kind"] == "mouse") all.push_back(entry["msg"]);
    }
    nlohmann::json fresh = nlohmann::json::array();
    for (std::size_t i = seen_; i < all.size(); ++i) fresh.push_back(all[i]);
    seen_ = all.size();
    return fresh;
  }
  std::size_t seen_ = 0;
};

TEST_F(LocalCursorMoves, ViewPointsMapToRemotePointsOfTheShownDisplays) {
  const nlohmann::json two = nlohmann::json::array(
      {{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}},
       {{"x", 1920}, {"y", 0}, {"width", 1920}, {"height", 1080}}});
  connect(two);
  ffi->ffiModel().lastDisplaysRect = Rect{1920, 0, 1920, 1080};
  CanvasModel& canvas = ffi->canvasModel();
  canvas.setArea(1000, 600);
  canvas.update(100, 50, 2);
  cursors().updateDisplayOrigin(1920, 0, false);
  canvas.update(100, 50, 2);  // the new origin centred the image; the case below places it itself
  const RemotePoint mapped = cursors().remotePointOf(300, 250, 0);
  EXPECT_EQ(mapped, (RemotePoint{2020, 100}));
  const Rect visible = cursors().getVisibleRect();
  EXPECT_EQ(visible, (Rect{1920 - 50, -25, 500, 300}));
  struct Case {
    double vx, vy;
    std::optional<RemotePoint> remote;
    const char* what;
  } cases[] = {
      {300, 250, RemotePoint{2020, 100}, "inside the display and the view"},
      {100, 50, RemotePoint{1920, 0}, "the display's corner, edges included"},
      {50, 250, std::nullopt, "visible but left of the shown display"},
      {300, 40, std::nullopt, "above the display"},
  };
  for (const auto& c : cases) {
    auto p = cursors().getRemotePosInRect(c.vx, c.vy);
    EXPECT_EQ(p, c.remote) << c.what;
    EXPECT_EQ(cursors().isInRemoteRect(c.vx, c.vy), c.remote.has_value()) << c.what;
  }
  // moveLocal puts the cursor under the view's top-left corner.
  cursors().moveLocal();
  EXPECT_EQ(cursors().offset(), (RemotePoint{1870, -25}));
}

// In the product mouse messages go one after another through a queue; a close with no button held must not wait
// for that queue (a closing window gives the close no further turn of its loop).
TEST_F(LocalCursorMoves, AProductCloseWithNoButtonHeldDoesNotWaitForTheMouseQueue) {
  env.isProduct = [] { return true; };
  connect(nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}));
  cursors().updateDisplayOrigin(0, 0);
  settle();
  ASSERT_EQ(mouse_moves().size(), 1u) << "the move went through the product's queue";
  auto releasing = ffi->inputModel().releaseTrackedMouseButtons();
  EXPECT_TRUE(releasing.is_ready());
  // A held button is still released through the queue.
  auto pressing = ffi->inputModel().sendMouse("down", "left");
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, pressing));
  (void)mouse_moves();
  auto releasing_held = ffi->inputModel().releaseTrackedMouseButtons();
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, releasing_held));
  EXPECT_EQ(mouse_moves(), (nlohmann::json::array({{{"type", "up"}, {"buttons", "left"}}})));
}

TEST_F(LocalCursorMoves, PansMoveTheCursorAndPanTheCanvasPastTheViewsCentre) {
  connect(nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}));
  // The trackpad pan needs an image on the screen; its pixels do not matter.
  auto picture = decodePixels(std::vector<uint8_t>(16, 0), 2, 2, PixelFormat::bgra8888);
  ASSERT_TRUE(picture);
  auto installing = ffi->imageModel().update(std::move(picture).value());
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, installing));
  ASSERT_NE(ffi->imageModel().image(), nullptr);
  ffi->ffiModel().lastDisplaysRect = Rect{0, 0, 1920, 1080};
  CanvasModel& canvas = ffi->canvasModel();
  canvas.setArea(1000, 600);
  cursors().updateDisplayOrigin(0, 0, false);
  (void)mouse_moves();
  struct Case {
    double fromX, dx;
    double toX, canvasX;
    const char* what;
  } cases[] = {
      {600, 100, 700, -100, "right of the centre with displays beyond the view: the canvas pans along"},
      {600, 2000, 1520, -920, "by at most the part beyond the view's right edge"},
      {300, 100, 400, 0, "left of the centre: only the cursor moves"},
      {800, -600, 200, 0, "back left while the view shows the displays' left edge: nothing to pan to"},
  };
  for (const auto& c : cases) {
    canvas.update(0, 0, 1);
    cursors().updateDisplayOrigin(0, 0, false);
    canvas.update(0, 0, 1);
    auto placing = cursors().move(c.fromX, 300);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, placing));
    (void)mouse_moves();
    auto panning = cursors().updatePan(c.dx, 0, false);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, panning));
    settle();
    EXPECT_DOUBLE_EQ(cursors().x(), c.toX) << c.what;
    EXPECT_DOUBLE_EQ(canvas.x(), c.canvasX) << c.what;
    const nlohmann::json moves = mouse_moves();
    ASSERT_EQ(moves.size(), 1u) << c.what;
    EXPECT_EQ(moves[0]["x"], std::to_string(static_cast<int64_t>(c.toX))) << c.what;
  }
  // Touch mode keeps the cursor inside the displays and the visible part.
  canvas.update(0, 0, 1);
  auto placing = cursors().move(10, 10);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, placing));
  (void)mouse_moves();
  auto touching = cursors().updatePan(-50, 5, true);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, touching));
  EXPECT_EQ(cursors().offset(), (RemotePoint{0, 15}));
  EXPECT_EQ(mouse_moves(), (nlohmann::json::array({{{"x", "0"}, {"y", "15"}}})));
  // Without a displays rectangle nothing moves.
  ffi->ffiModel().lastDisplaysRect.reset();
  auto idle = cursors().updatePan(100, 0, false);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, idle));
  EXPECT_EQ(cursors().offset(), (RemotePoint{0, 15}));
  EXPECT_TRUE(mouse_moves().empty());
}

// A trackpad pan keeps the cursor on the displays with the pointer input's rule: a coordinate at most 5 pixels past
// an edge is put on it, so a pan just past a corner of the displays ends on that corner.
TEST_F(LocalCursorMoves, APanJustPastACornerOfTheDisplaysEndsOnTheCorner) {
  connect(nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}));
  auto picture = decodePixels(std::vector<uint8_t>(16, 0), 2, 2, PixelFormat::bgra8888);
  ASSERT_TRUE(picture);
  auto installing = ffi->imageModel().update(std::move(picture).value());
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, installing));
  ffi->ffiModel().lastDisplaysRect = Rect{0, 0, 1920, 1080};
  CanvasModel& canvas = ffi->canvasModel();
  // The view is larger than the displays: the visible part reaches past their right and bottom edges.
  canvas.setArea(2000, 1200);
  cursors().updateDisplayOrigin(0, 0, false);
  struct Case {
    double fromX, fromY, dx, dy;
    std::optional<RemotePoint> to;  // none: the cursor stays
    const char* what;
  } cases[] = {
      {1917, 1077, 4, 4, RemotePoint{1919, 1079}, "2 past both edges: onto the corner, one pixel inside"},
      {1914, 1074, 11, 11, std::nullopt, "6 past both edges: no point on the displays"},
      {1917, 500, 4, 0, RemotePoint{1919, 500}, "past one edge only: clamped onto it"},
  };
  for (const auto& c : cases) {
    canvas.update(0, 0, 1);
    auto placing = cursors().move(c.fromX, c.fromY);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, placing));
    ASSERT_TRUE(placing.result()) << c.what;
    (void)mouse_moves();
    auto panning = cursors().updatePan(c.dx, c.dy, false);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, panning));
    settle();
    const RemotePoint expected = c.to.value_or(RemotePoint{c.fromX, c.fromY});
    EXPECT_EQ(cursors().offset(), expected) << c.what;
    EXPECT_EQ(mouse_moves().size(), c.to ? 1u : 0u) << c.what;
  }
}

TEST_F(LocalCursorMoves, MovesAndANewDisplayOriginReachTheRemoteMouse) {
  connect(nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}));
  (void)mouse_moves();
  ffi->ffiModel().lastDisplaysRect = Rect{1920, 0, 1920, 1080};
  cursors().updateDisplayOrigin(1920, 0);
  settle();
  EXPECT_EQ(cursors().offset(), (RemotePoint{1921, 1}));
  nlohmann::json moves = mouse_moves();
  ASSERT_EQ(moves.size(), 1u) << moves.dump();
  EXPECT_EQ(moves[0], (nlohmann::json{{"x", "1920"}, {"y", "0"}}));

  CanvasModel& canvas = ffi->canvasModel();
  canvas.setArea(1000, 600);
  canvas.update(0, 0, 0.5);
  auto inside = cursors().move(10.7, 20.2);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, inside));
  EXPECT_TRUE(inside.result());
  EXPECT_FALSE(cursors().blocked());
  EXPECT_DOUBLE_EQ(cursors().x(), 1920 + 21.4);
  moves = mouse_moves();
  ASSERT_EQ(moves.size(), 1u) << moves.dump();
  EXPECT_EQ(moves[0], (nlohmann::json{{"x", "1941"}, {"y", "40"}})) << "whole pixels, truncated, as text";

  auto outside = cursors().move(-5, 20);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, outside));
  EXPECT_FALSE(outside.result());
  EXPECT_TRUE(mouse_moves().empty()) << "a point outside the visible displays sends nothing";

  // Without the keyboard permission the cursor still moves locally but the remote mouse stays.
  ffi->ffiModel().setPermissions({{"keyboard", false}});
  auto refused = cursors().move(30, 30);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, refused));
  EXPECT_TRUE(refused.result());
  EXPECT_TRUE(mouse_moves().empty());
}

runtime::Task<std::vector<std::string>> answer_texts(std::vector<std::string> texts) { co_return texts; }

// A touch pan whose finger leaves this window onto another session window of the session moves the remote mouse to
// the point under the finger in that window's image: (finger - that window's offset) / its scale + its cursor's
// remote position. The fetch waits for the next turn of the event loop; the pan's end forgets it.
TEST_F(LocalCursorMoves, ATouchPanOntoAnotherSessionWindowMovesTheMouseThere) {
  connect(nlohmann::json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}));
  ffi->canvasModel().setArea(800, 600);
  ffi->canvasModel().update(0, 0, 1);
  cursors().updateDisplayOrigin(0, 0, false);
  RemoteWindowCoords other;
  other.windowRect = {100, 650, 900, 1250};  // below this window
  other.canvas.scale = 0.5;
  other.cursor.offsetX = 1920;
  other.cursor.offsetY = 100;
  other.remoteRect = {1920, 0, 3840, 1080};
  const std::string other_text = other.toJson().dump();
  int asked = 0;
  context.window.otherRemoteWindowCoords = [&asked, other_text] {
    ++asked;
    return answer_texts({other_text});
  };
  context.window.windowFrame = [] { return std::optional<ScreenArea>(ScreenArea{100, 50, 900, 650}); };
  auto placing = cursors().move(10, 10);
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, placing));
  (void)mouse_moves();
  const RemotePoint placed = cursors().offset();
  auto text = [](double v) { return std::to_string(static_cast<int64_t>(v)); };

  cursors().trySetRemoteWindowCoords();
  EXPECT_EQ(asked, 0) << "not before the next turn of the event loop";
  drive(50);
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(cursors().remoteWindowCoords().size(), 1u);
  EXPECT_EQ(cursors().windowRect(), (EdgeRect{100, 50, 900, 650}));
  struct Case {
    Offset finger;
    std::string x;
    std::string y;
    const char* what;
  } cases[] = {
      {{40, 700}, "2000", "300", "in the window below: (40 - 0) / 0.5 + 1920, (700 - 600) / 0.5 + 100"},
      {{800, 600}, text(placed.x + 5), text(placed.y + 5),
       "this window's corner is still this window: the pan moves the cursor by the delta"},
  };
  for (const Case& c : cases) {
    auto panning = cursors().updatePan(5, 5, true, c.finger);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, panning));
    const nlohmann::json moves = mouse_moves();
    ASSERT_EQ(moves.size(), 1u) << c.what;
    EXPECT_EQ(moves[0]["x"], c.x) << c.what;
    EXPECT_EQ(moves[0]["y"], c.y) << c.what;
  }
  // After the pan's end the same finger position stays in this window.
  cursors().clearRemoteWindowCoords();
  EXPECT_FALSE(cursors().windowRect().has_value());
  auto inside = cursors().updatePan(5, 5, true, Offset{40, 700});
  ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, inside));
  EXPECT_EQ(mouse_moves(), (nlohmann::json::array({{{"x", text(placed.x + 10)}, {"y", text(placed.y + 10)}}})));
  // A pan that ends before its fetch ran fetches nothing.
  cursors().trySetRemoteWindowCoords();
  cursors().clearRemoteWindowCoords();
  drive(50);
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace velmora::ui::models

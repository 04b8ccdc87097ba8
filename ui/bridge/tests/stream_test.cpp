// Session and global streams: items in arrival order, their decoding, and how a stream ends.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "velmora/ui/bridge/testing/core_fixture.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

// Pushes messages into the core through its test entry points and checks what the UI side of a
// session or global stream hands to its listener. Each test starts a stream, listens, pushes
// items, lets the scheduler run and then compares what the callbacks recorded. A push only queues
// an item: the callbacks run in a later scheduler turn, so nothing may be checked before settle()
// or run_pending(). Session tests add the session before starting it, most of them through
// start_session(), while global streams are started by their type name. Where the core's counters
// are compared, a reading taken beforehand is subtracted.
class StreamTest : public CoreFixture {
 protected:
  // Filled by the three stream callbacks, which hold it by reference. It has to outlive the
  // stream, so the tests declare it first and locals are destroyed in reverse order.
  struct Listener {
    std::vector<EventToUI> items;
    std::optional<CoreCallError> error;
    bool done = false;
  };

  // Settles once before returning, so the work of starting the session is done and a test sees
  // just the items it pushes afterwards.
  CoreStream<EventToUI> start_session(const SessionId& id, Listener& listener) {
    auto added = impl->sessionAddSync(id, "peer-1", false, false, false, false, false, "", false, "", false,
                                      std::nullopt);
    EXPECT_TRUE(added);
    auto stream = impl->sessionStart(id, "peer-1");
    stream.listen([&](EventToUI item) { listener.items.push_back(std::move(item)); },
                  [&](const CoreCallError& e) { listener.error = e; }, [&] { listener.done = true; });
    settle();
    return stream;
  }
};

TEST_F(StreamTest, SessionItemsDecodeInArrivalOrderAndCloseEndsTheStream) {
  const SessionId id = SessionId::random();
  Listener listener;
  auto stream = start_session(id, listener);
  // A 2 by 2 cursor at 4 bytes a pixel: 16 bytes.
  std::vector<uint8_t> colors(16, 0xab);
  ASSERT_TRUE(backdoor->parlane_test_push_session_event(id.text().c_str(), R"({"name":"peer_info"})"));
  ASSERT_TRUE(backdoor->parlane_test_push_texture(id.text().c_str(), 1, true));
  ASSERT_TRUE(backdoor->parlane_test_push_cursor(id.text().c_str(), "12", 0, 0, 2, 2, colors.data()));
  settle();
  auto closing = impl->sessionClose(id);
  EXPECT_TRUE(await(closing));
  settle();
  // The fourth item was not pushed by the test: closing the session delivers a last event with the
  // text "close", and the done callback follows without an error.
  const std::vector<EventToUI> expected = {
      {EventToUI::Event{R"({"name":"peer_info"})"}},
      {EventToUI::Texture{1, true}},
      {EventToUI::Cursor{"12", 0, 0, 2, 2, colors}},
      {EventToUI::Event{"close"}},
  };
  EXPECT_EQ(listener.items, expected);
  EXPECT_TRUE(listener.done);
  EXPECT_FALSE(listener.error);
  EXPECT_TRUE(stream.ended());
  // The port is given back by the end of the stream itself, since the stream object is still alive
  // here.
  EXPECT_EQ(window->open_port_count(), 0u);
}

TEST_F(StreamTest, BadItemsAndFailuresEndTheStreamWithTheirError) {
  struct Case {
    json message;
    const char* code;
    const char* text;
  };
  // The first number of a message tells its kind: 0 carries an item, 1 an error with code, text
  // and details. So [0,[4]] fails on an unknown item, [0,[1,"zero"]] on a text where a texture
  // item has its display number, the third passes the core's own error through, and [7] is neither
  // kind. A null text leaves the error's message uncompared.
  const Case cases[] = {
      {{0, {4}}, kDecodeFailed, "unreachable"},
      {{0, {1, "zero"}}, kDecodeFailed, nullptr},
      {{1, "E_PEER", "peer went away", nullptr}, "E_PEER", "peer went away"},
      {{7}, kUnsupportedMessage, "Unsupported message, action=7 raw=[7]"},
  };
  for (const auto& c : cases) {
    const SessionId id = SessionId::random();
    Listener listener;
    auto stream = start_session(id, listener);
    ASSERT_TRUE(backdoor->parlane_test_push_session_raw(id.text().c_str(), c.message.dump().c_str()));
    // Queued behind the bad message before any turn runs, so both are waiting when the failure is
    // found. The push succeeds, yet the item must not reach the listener.
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(id.text().c_str(), "after the end"));
    settle();
    ASSERT_TRUE(listener.error) << c.message.dump();
    EXPECT_EQ(listener.error->code, c.code) << c.message.dump();
    if (c.text != nullptr) {
      EXPECT_EQ(listener.error->message, c.text);
    }
    EXPECT_TRUE(listener.items.empty()) << "nothing is delivered after the failure";
    EXPECT_TRUE(listener.done);
    EXPECT_TRUE(stream.ended());
  }
}

std::string numbered_event(int i) { return R"({"name":"n","i":)" + std::to_string(i) + "}"; }

// An item of another kind becomes a placeholder instead of being skipped, so positions stay
// aligned with the expected list and the mismatch shows where it happened.
std::vector<std::string> event_texts(const std::vector<EventToUI>& items) {
  std::vector<std::string> texts;
  for (const auto& item : items) {
    const auto* event = std::get_if<EventToUI::Event>(&item.item);
    texts.push_back(event != nullptr ? event->text : "<not an event>");
  }
  return texts;
}

TEST_F(StreamTest, ABurstIsHandedOverInOneTurnWholeAndInOrder) {
  const SessionId id = SessionId::random();
  Listener listener;
  auto stream = start_session(id, listener);
  constexpr int kBurst = 300;
  std::vector<std::string> expected;
  for (int i = 0; i < kBurst; ++i) {
    expected.push_back(numbered_event(i));
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(id.text().c_str(), expected.back().c_str()));
  }
  // Waits for the core without running a UI turn. With settle() here the turn would already have
  // run, and the count of posted turns below would say nothing.
  ASSERT_TRUE(backdoor->parlane_test_flush(5000));
  EXPECT_EQ(scheduler.posted_count(), 1u) << "one turn for the whole burst";
  EXPECT_EQ(scheduler.run_pending(), 1u);
  EXPECT_EQ(event_texts(listener.items), expected);
}

// The core builds the messages it posts in reused blocks of memory: items smaller and larger than a block, one
// that needs a block of its own and the small ones after it arrive byte for byte and in order.
TEST_F(StreamTest, ItemsOfEverySizeArriveWholeInOneBurst) {
  const SessionId id = SessionId::random();
  Listener listener;
  auto stream = start_session(id, listener);
  std::vector<EventToUI> expected;
  // The opening part has 17 characters and the closing one 2, so no text is shorter than 19:
  // lengths 0, 1, 3 and 10 all give that same text. For 100 the loop runs i from 17 to 97, adding
  // 81 letters, and 17 + 81 + 2 = 100.
  auto event_of_length = [](std::size_t length) {
    std::string text = R"({"name":"n","t":")";
    for (std::size_t i = text.size(); i + 2 < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    return text + "\"}";
  };
  // The second burst goes in the messages the first one was posted in: shorter and longer texts than the ones they
  // held before.
  const std::vector<std::size_t> lengths = {0, 1, 100, 4000, 4079, 4080, 4096, 4097, 8192, 70000, 3, 250000, 10};
  // The 13 lengths go out once forwards and once backwards, 26 texts in all. No UI turn runs in
  // between, so they and the four cursors below are all still waiting at the settle().
  for (const auto& burst : {lengths, std::vector<std::size_t>(lengths.rbegin(), lengths.rend())}) {
    for (const std::size_t length : burst) {
      expected.push_back({EventToUI::Event{event_of_length(length)}});
      // Points into `expected`, whose next push_back may move the elements, so it is used within
      // this round only.
      const auto* text = std::get_if<EventToUI::Event>(&expected.back().item);
      ASSERT_TRUE(backdoor->parlane_test_push_session_event(id.text().c_str(), text->text.c_str()));
    }
    ASSERT_TRUE(backdoor->parlane_test_flush(5000));
  }
  for (const int side : {1, 40, 200, 2}) {
    std::vector<uint8_t> colors(static_cast<std::size_t>(side) * side * 4);
    // 13 shares no factor with 256, so the byte values repeat only after 256 bytes, and `side`
    // shifts the start. For side 200 they run 200, 213, 226, 239, 252 and then wrap to 9. Swapped
    // or shifted pixels therefore show up in the comparison.
    for (std::size_t i = 0; i < colors.size(); ++i) colors[i] = static_cast<uint8_t>(i * 13 + side);
    const std::string cursor_id = "c" + std::to_string(side);
    ASSERT_TRUE(backdoor->parlane_test_push_cursor(id.text().c_str(), cursor_id.c_str(), 1, 2, side, side,
                                                   colors.data()));
    expected.push_back({EventToUI::Cursor{cursor_id, 1, 2, side, side, colors}});
  }
  ASSERT_TRUE(backdoor->parlane_test_flush(5000));
  settle();
  // Stops here on a wrong count, as the loop below indexes both lists with the same i.
  ASSERT_EQ(listener.items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(listener.items[i] == expected[i]) << "item " << i;
  EXPECT_FALSE(listener.error);
}

// A message posted to a port the UI has closed is refused; the borrowed buffer it carried is released by the core
// then, since no receiver took it.
TEST_F(StreamTest, ARefusedPostReleasesTheBufferItWouldHaveLent) {
  const SessionId id = SessionId::random();
  Listener listener;
  auto stream = start_session(id, listener);
  // Lets earlier posts finish first, so that they cannot fall between the two counter readings.
  ASSERT_TRUE(backdoor->parlane_test_flush(5000));
  const json before = backdoor->counters();
  stream.close();
  // The last field becomes the object {"$external": [1,2,3,4]}, which asks for the four bytes of a
  // 1 by 1 cursor to be lent instead of copied into the message.
  const json lent = {0, {3, "c", 0, 0, 1, 1, {{"$external", {1, 2, 3, 4}}}}};
  // Succeeds although the port is closed: the refusal shows in the counters, not in the result of
  // the push.
  ASSERT_TRUE(backdoor->parlane_test_push_session_raw(id.text().c_str(), lent.dump().c_str()));
  ASSERT_TRUE(backdoor->parlane_test_flush(5000));
  settle();
  const json after = backdoor->counters();
  EXPECT_EQ(after["failed_posts"].get<int64_t>() - before["failed_posts"].get<int64_t>(), 1);
  EXPECT_EQ(after["external_releases"].get<int64_t>() - before["external_releases"].get<int64_t>(), 1);
  EXPECT_TRUE(listener.items.empty());
}

TEST_F(StreamTest, NothingOfABurstComesAfterTheListenerClosedTheStream) {
  const SessionId id = SessionId::random();
  std::vector<std::string> texts;
  auto added = impl->sessionAddSync(id, "peer-1", false, false, false, false, false, "", false, "", false,
                                    std::nullopt);
  ASSERT_TRUE(added);
  auto stream = impl->sessionStart(id, "peer-1");
  stream.listen([&](EventToUI item) {
    texts.push_back(std::get<EventToUI::Event>(item.item).text);
    // Closes the stream from inside its own delivery, with seven of the ten events still queued.
    // The callback refers to the local `stream`, which is why this test does not use
    // start_session().
    if (texts.size() == 3) stream.close();
  });
  settle();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(id.text().c_str(), numbered_event(i).c_str()));
  }
  settle();
  EXPECT_EQ(texts, (std::vector<std::string>{numbered_event(0), numbered_event(1), numbered_event(2)}));
  EXPECT_TRUE(stream.ended());
}

// A listener that runs the event loop from inside a delivery (as a modal step would) still sees every later item
// once, in the core's order, whether it was queued before or during that nested loop.
TEST_F(StreamTest, ANestedTurnInsideADeliveryKeepsTheOrder) {
  const SessionId id = SessionId::random();
  std::vector<std::string> texts;
  auto added = impl->sessionAddSync(id, "peer-1", false, false, false, false, false, "", false, "", false,
                                    std::nullopt);
  ASSERT_TRUE(added);
  auto stream = impl->sessionStart(id, "peer-1");
  bool nested = false;
  stream.listen([&](EventToUI item) {
    // Recorded before the nested loop runs; recorded after it, this item would land behind any
    // that the loop delivers.
    texts.push_back(std::get<EventToUI::Event>(item.item).text);
    // True for the first delivery only. The flag is set before settle(), so items delivered inside
    // the nested loop do not start another one.
    if (!std::exchange(nested, true)) {
      // Pushed while item 0 is being delivered and 1 to 4 are still queued, so 5 to 7 have to come
      // after those.
      for (int i = 5; i < 8; ++i) {
        EXPECT_TRUE(backdoor->parlane_test_push_session_event(id.text().c_str(), numbered_event(i).c_str()));
      }
      settle();
    }
  });
  settle();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(backdoor->parlane_test_push_session_event(id.text().c_str(), numbered_event(i).c_str()));
  }
  settle();
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) expected.push_back(numbered_event(i));
  EXPECT_EQ(texts, expected);
}

TEST_F(StreamTest, GlobalStreamDeliversTextsUntilTheCoreEndsIt) {
  std::vector<std::string> texts;
  bool done = false;
  auto stream = impl->startGlobalEventStream("remote,3");
  // Creating the stream does not start it; listen() does.
  EXPECT_FALSE(stream.started());
  stream.listen([&](std::string text) { texts.push_back(std::move(text)); }, {}, [&] { done = true; });
  settle();
  ASSERT_TRUE(backdoor->parlane_test_push_global_event("remote,3", R"({"name":"theme","dark":"dark"})"));
  // Without a name the event still reaches this stream, whereas a name nobody listens under makes
  // the push fail, as the next line shows.
  ASSERT_TRUE(backdoor->parlane_test_push_global_event(nullptr, R"({"name":"language"})"));
  EXPECT_FALSE(backdoor->parlane_test_push_global_event("main", "{}")) << "no main window here";
  settle();
  auto stop = impl->stopGlobalEventStream("remote,3");
  EXPECT_TRUE(await(stop));
  settle();
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"name":"theme","dark":"dark"})", R"({"name":"language"})"}));
  EXPECT_TRUE(done);
  // Refused even though the stream has already ended.
  EXPECT_FALSE(stream.listen([](std::string) {})) << "a stream is listened to once";
}

// Two windows of one kind (two file-transfer windows) listen under the same stream type: the second one's stream
// does not end the first one's, and the theme the main window passes on reaches both.
TEST_F(StreamTest, WindowsOfOneKindEachKeepTheirGlobalStream) {
  // The callbacks refer to the Window itself, so it must stay in place once listen() has been
  // called.
  struct Window {
    CoreStream<std::string> stream;
    std::vector<std::string> texts;
    bool done = false;
  };
  Window first{impl->startGlobalEventStream("file transfer"), {}, false};
  first.stream.listen([&](std::string text) { first.texts.push_back(std::move(text)); }, {}, [&] { first.done = true; });
  settle();
  Window second{impl->startGlobalEventStream("file transfer"), {}, false};
  second.stream.listen([&](std::string text) { second.texts.push_back(std::move(text)); }, {},
                       [&] { second.done = true; });
  settle();
  auto theme = impl->mainChangeTheme("dark");
  EXPECT_TRUE(await(theme));
  ASSERT_TRUE(backdoor->parlane_test_flush(5000));
  settle();
  for (const Window* listening : {&first, &second}) {
    EXPECT_FALSE(listening->done);
    // Exactly one text each: the second stream under the same name causes no double delivery.
    ASSERT_EQ(listening->texts.size(), 1u);
    const json event = json::parse(listening->texts[0]);
    EXPECT_EQ(event["name"], "theme");
    EXPECT_EQ(event["dark"], "dark");
  }
  // One call with the shared name ends both streams.
  auto stop = impl->stopGlobalEventStream("file transfer");
  EXPECT_TRUE(await(stop));
  settle();
  EXPECT_TRUE(first.done);
  EXPECT_TRUE(second.done);
}

// A window that went no longer listens to its global stream: the first event its port refuses takes that stream
// out of the core, so a process that opened and closed many windows does not keep posting every global event to
// all of them. The window that stays gets every event.
TEST_F(StreamTest, TheGlobalStreamOfAWindowThatWentIsDroppedAtItsFirstRefusedEvent) {
  auto streams = [&] { return backdoor->take_json(backdoor->parlane_test_global_streams()); };
  std::vector<std::string> kept;
  auto staying = impl->startGlobalEventStream("file transfer");
  staying.listen([&](std::string text) { kept.push_back(std::move(text)); });
  settle();
  // Each `gone` is destroyed at the end of its round without a call to stopGlobalEventStream, so
  // the core does not hear of it and still lists four streams below.
  for (int i = 0; i < 3; ++i) {
    auto gone = impl->startGlobalEventStream("file transfer");
    gone.listen([](std::string) {});
    settle();
  }
  ASSERT_EQ(streams(), json({"file transfer", "file transfer", "file transfer", "file transfer"}));
  const int64_t refused_before = backdoor->counters()["failed_posts"];
  for (const char* theme : {"dark", "light", "dark", "light"}) {
    auto changed = impl->mainChangeTheme(theme);
    EXPECT_TRUE(await(changed));
    ASSERT_TRUE(backdoor->parlane_test_flush(5000));
    settle();
  }
  EXPECT_EQ(streams(), json({"file transfer"}));
  // The first theme change meets three closed ports and drops their streams, and the other three
  // changes meet none. If the streams stayed listed, it would be 4 * 3 = 12.
  EXPECT_EQ(backdoor->counters()["failed_posts"].get<int64_t>() - refused_before, 3) << "one refusal per window";
  EXPECT_EQ(kept.size(), 4u);
}

TEST_F(StreamTest, FramesAreReadInPlaceAndReleasedOncePerItem) {
  const SessionId id = SessionId::random();
  Listener listener;
  auto stream = start_session(id, listener);
  // 3 by 2 pixels at 4 bytes each, 24 bytes, each with its own value.
  std::vector<uint8_t> frame(4 * 3 * 2);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(backdoor->parlane_test_push_frame(id.text().c_str(), 0, 3, 2, frame.data()));
  EXPECT_FALSE(backdoor->parlane_test_push_frame(id.text().c_str(), 0, 3, 2, frame.data()))
      << "the core does not overwrite a frame the UI has not released";
  settle();
  ASSERT_EQ(listener.items.size(), 1u);
  // The item carries just the display number; the pixels stay in the core and are fetched
  // separately.
  EXPECT_EQ(listener.items[0], (EventToUI{EventToUI::Rgba{0}}));
  auto size = impl->sessionGetRgbaSize(id, 0);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, frame.size());
  EXPECT_EQ(*impl->sessionGetRgbaSize(id, 1), 0u) << "a display without a frame";
  // The frame function the UI binds directly hands out the core's own memory until the frame is released.
  using GetRgba = uint8_t* (*)(const char*, int32_t);
  // The cast is unchecked, so GetRgba has to match the exported function's real signature; a
  // difference would still compile.
  const auto get_rgba = reinterpret_cast<GetRgba>(ProcessSymbols().find("session_get_rgba"));
  ASSERT_NE(get_rgba, nullptr);
  const uint8_t* pixels = get_rgba(id.text().c_str(), 0);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + frame.size()), frame);
  EXPECT_EQ(get_rgba(id.text().c_str(), 0), pixels) << "the same memory at every read: nothing is copied";
  EXPECT_EQ(get_rgba(id.text().c_str(), 1), nullptr);
  // Releases the frame. `pixels` must not be read from here on, since the memory is the core's
  // again.
  EXPECT_TRUE(impl->sessionNextRgba(id, 0));
  EXPECT_EQ(*impl->sessionGetRgbaSize(id, 0), 0u);
  EXPECT_EQ(get_rgba(id.text().c_str(), 0), nullptr) << "a released frame is not handed out again";
  EXPECT_EQ(backdoor->parlane_test_frames_released(id.text().c_str(), 0), 1);
}

}  // namespace
}  // namespace velmora::ui::bridge::testing

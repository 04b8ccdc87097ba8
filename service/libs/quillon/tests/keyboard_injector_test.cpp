// The keyboard injector on the display-system stand-in: key codes of named keys (checked against the published
// virtual key-code values, written here in hexadecimal as they are published), layouts read from the machine's
// input sources, the double-click interval, and what post_key_event does to an event's flags and mark.
#include "service/quillon/keyboard_injector.hpp"

#include <gtest/gtest.h>

#include "stand_in_machine.hpp"
#include "velmora/log/capture.hpp"

namespace service::quillon {
namespace {

namespace ds = service::display_system;
using Name = ipc::KeyboardKeyName;

class Injector : public service::testing::StandInMachine {
 protected:
  void SetUp() override {
    StandInMachine::SetUp();
    ds::backdoor::clear_events();
  }
  // A machine whose current keyboard source is `id` with `layout` (key code -> text).
  void keyboard(const std::string& id, nlohmann::json layout) {
    change([&](nlohmann::json& s) { s["keyboard"] = {{"source", {{"id", id}, {"layout", std::move(layout)}}}}; });
  }
  velmora::log::ScopedLogCapture logs_;
};

TEST_F(Injector, NamedKeysTakeThePublishedKeyCodes) {
  KeyboardInjector injector;
  const std::pair<Name, std::uint16_t> published[] = {
      {Name::Alt, 0x3A},          {Name::Option, 0x3A},      {Name::Backspace, 0x33},    {Name::CapsLock, 0x39},
      {Name::Command, 0x37},      {Name::Meta, 0x37},        {Name::Super, 0x37},        {Name::Windows, 0x37},
      {Name::Control, 0x3B},      {Name::Delete, 0x75},      {Name::DownArrow, 0x7D},    {Name::End, 0x77},
      {Name::Escape, 0x35},       {Name::F1, 0x7A},          {Name::F2, 0x78},           {Name::F3, 0x63},
      {Name::F4, 0x76},           {Name::F5, 0x60},          {Name::F6, 0x61},           {Name::F7, 0x62},
      {Name::F8, 0x64},           {Name::F9, 0x65},          {Name::F10, 0x6D},          {Name::F11, 0x67},
      {Name::F12, 0x6F},          {Name::Home, 0x73},        {Name::LeftArrow, 0x7B},    {Name::PageDown, 0x79},
      {Name::PageUp, 0x74},       {Name::Return, 0x24},      {Name::RightArrow, 0x7C},   {Name::Shift, 0x38},
      {Name::Space, 0x31},        {Name::Tab, 0x30},         {Name::UpArrow, 0x7E},      {Name::Numpad0, 0x52},
      {Name::Numpad1, 0x53},      {Name::Numpad2, 0x54},     {Name::Numpad3, 0x55},      {Name::Numpad4, 0x56},
      {Name::Numpad5, 0x57},      {Name::Numpad6, 0x58},     {Name::Numpad7, 0x59},      {Name::Numpad8, 0x5B},
      {Name::Numpad9, 0x5C},      {Name::Clear, 0x47},       {Name::NumLock, 0x47},      {Name::Snapshot, 0x69},
      {Name::Help, 0x72},         {Name::VolumeUp, 0x48},    {Name::VolumeDown, 0x49},   {Name::Mute, 0x4A},
      {Name::RWin, 0x36},         {Name::Multiply, 0x43},    {Name::Add, 0x45},          {Name::Subtract, 0x4E},
      {Name::Decimal, 0x41},      {Name::Divide, 0x4B},      {Name::Equals, 0x51},       {Name::NumpadEnter, 0x4C},
      {Name::RightShift, 0x3C},   {Name::RightControl, 0x3E}, {Name::RightAlt, 0x3D},
  };
  for (const auto& [name, code] : published) {
    EXPECT_EQ(injector.key_code_for(ipc::KeyboardKey::named(name)), code) << ipc::keyboard_key_name(name);
  }
  for (Name none : {Name::Cancel, Name::Pause, Name::Kana, Name::Hangul, Name::Junja, Name::Final, Name::Hanja,
                    Name::Kanji, Name::Convert, Name::Select, Name::Print, Name::Execute, Name::Insert, Name::Sleep,
                    Name::Separator, Name::Scroll, Name::Apps}) {
    EXPECT_EQ(injector.key_code_for(ipc::KeyboardKey::named(none)), kNoKeyCode) << ipc::keyboard_key_name(none);
  }
  EXPECT_EQ(injector.key_code_for(ipc::KeyboardKey::raw_code(0x1234)), 0x1234);
  EXPECT_EQ(injector.key_code_for(ipc::KeyboardKey::layout(U'a')), 0x00);  // the US layout
  // The fixed table is the US ANSI layout's.
  const std::pair<char32_t, std::uint16_t> ansi[] = {{U'a', 0x00}, {U'z', 0x06}, {U'b', 0x0B}, {U'q', 0x0C},
                                                     {U'1', 0x12}, {U'5', 0x17}, {U'=', 0x18}, {U'0', 0x1D},
                                                     {U'\'', 0x27}, {U'\\', 0x2A}, {U'/', 0x2C}, {U'`', 0x32}};
  for (const auto& [c, code] : ansi) EXPECT_EQ(fixed_layout_key_code(c), code) << static_cast<int>(c);
  for (char32_t none : {U'A', U' ', U'\r', U'é'}) EXPECT_EQ(fixed_layout_key_code(none), kNoKeyCode);
}

TEST_F(Injector, LayoutsOfTheMachinesInputSources) {
  // A French-like layout: "a" on the Q key, "q" on the A key, "&" where "1" is, and "z" on two keys.
  keyboard("com.apple.keylayout.French", {{"0", "q"}, {"12", "a"}, {"18", "&"}, {"23", "("}, {"6", "w"},
                                           {"13", "z"}, {"50", "z"}, {"27", ")"}, {"40", "\xF0\x9F\x98\x80"}});
  KeyboardInjector injector;
  EXPECT_EQ(injector.layout_key_code(U'a'), 12);
  EXPECT_EQ(injector.layout_key_code(U'q'), 0);
  EXPECT_EQ(injector.layout_key_code(U'&'), 18);
  EXPECT_EQ(injector.layout_key_code(U'z'), 50);       // two keys: the higher key code
  EXPECT_EQ(injector.layout_key_code(U'\U0001F600'), 40);  // a character beyond 16 bits
  EXPECT_EQ(injector.layout_key_code(U'-'), 27);       // always the fixed table, not ")"'s key
  EXPECT_EQ(injector.layout_key_code(U'5'), 23);
  EXPECT_EQ(injector.layout_key_code(U'x'), 7);        // not on the layout: the fixed table
  EXPECT_EQ(logs_.count_prefix("Create keyboard map for com.apple.keylayout.French"), 1u);  // built once

  // The keyboard source has no layout data: the keyboard-layout source is asked next.
  change([](nlohmann::json& s) {
    s["keyboard"] = {{"source", {{"id", "com.apple.inputmethod.Kotoeri"}}},
                     {"layout_source", {{"id", "org.example.second"}, {"layout", {{"3", "a"}}}}}};
  });
  EXPECT_EQ(injector.layout_key_code(U'a'), 3);
  // No source has layout data, or the id is unusable: the fixed table.
  change([](nlohmann::json& s) { s["keyboard"] = {{"source", {{"id", "x"}}}}; });
  EXPECT_EQ(injector.layout_key_code(U'a'), 0);
  keyboard(std::string(256, 'x'), {{"3", "a"}});
  EXPECT_EQ(injector.layout_key_code(U'a'), 0);
}

TEST_F(Injector, DoubleClickIntervalAtCreation) {
  const std::pair<nlohmann::json, std::uint32_t> cases[] = {
      {0.25, 250}, {0, 500}, {-1, 500}, {"raise", 500}, {1e12, 4294967295u}, {0.0004, 0},
  };
  for (const auto& [value, ms] : cases) {
    change([&](nlohmann::json& s) { s["double_click_interval"] = value; });
    KeyboardInjector injector;
    EXPECT_EQ(injector.double_click_interval_ms, ms) << value;
    ASSERT_TRUE(injector.event_source);
    EXPECT_EQ(injector.event_source->state(), ds::EventSourceState::CombinedSession);
  }
}

TEST_F(Injector, PostedEventsCarryTheMarkAndTheFlagsRule) {
  KeyboardInjector injector;
  constexpr std::uint64_t kMade = 0x20000, kShift = 0x20002;
  struct Case {
    std::uint64_t flags;
    bool keep;
    std::uint16_t code;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, false, 103, kMade},       // F11 with no flags keeps what it was made with
      {kShift, false, 103, kShift},  // F11 with flags gets them
      {0, false, 122, 0},           // any other key gets the flags passed, none included
      {kShift, true, 122, kMade},   // the switch keeps the event's own
  };
  for (const auto& c : cases) {
    ds::backdoor::clear_events();
    auto event = ds::event_system().keyboard_event(injector.event_source.get(), c.code, false);
    ASSERT_TRUE(event);
    event->flags = kMade;
    injector.post_key_event(c.flags, c.keep, *event, c.code);
    ds::backdoor::drain_main_queue();
    auto delivered = ds::backdoor::delivered_events();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].flags, c.expected) << c.code << " " << c.flags;
    EXPECT_EQ(delivered[0].source_user_data, kInjectedEventMark);
    EXPECT_EQ(delivered[0].key_code, c.code);
  }
}

}  // namespace
}  // namespace service::quillon

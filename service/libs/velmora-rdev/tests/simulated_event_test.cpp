// The simulator's events converted into the display system's (stand-in) events: key codes checked against the
// published virtual key-code values (written in hexadecimal as they are published), the two flag corrections,
// buttons at the pointer's place, wheels that fit 32 bits, and posting only with a post location.
#include "service/rdev/simulated_event.hpp"

#include <gtest/gtest.h>

#include "service/display_system/backdoor.hpp"
#include "stand_in_machine.hpp"

namespace service::rdev {
namespace {

namespace ds = service::display_system;

class Simulated : public service::testing::StandInMachine {
 protected:
  void SetUp() override {
    StandInMachine::SetUp();
    ds::backdoor::clear_events();
  }
  void TearDown() override {
    set_simulator_post_location(false);
    StandInMachine::TearDown();
  }
  static std::shared_ptr<ds::EventSource> source() {
    return ds::event_system().create_source(ds::EventSourceState::HidSystem);
  }
};

TEST_F(Simulated, KeysTakeThePublishedKeyCodes) {
  const std::pair<NamedKey, std::uint16_t> published[] = {
      {NamedKey::KeyA, 0x00},   {NamedKey::KeyS, 0x01},      {NamedKey::KeyZ, 0x06},      {NamedKey::IntlBackslash, 0x0A},
      {NamedKey::KeyQ, 0x0C},   {NamedKey::Num1, 0x12},      {NamedKey::Num5, 0x17},      {NamedKey::Num6, 0x16},
      {NamedKey::Equal, 0x18},  {NamedKey::Minus, 0x1B},     {NamedKey::RightBracket, 0x1E}, {NamedKey::Return, 0x24},
      {NamedKey::Quote, 0x27},  {NamedKey::BackSlash, 0x2A}, {NamedKey::Tab, 0x30},       {NamedKey::Space, 0x31},
      {NamedKey::BackQuote, 0x32}, {NamedKey::Backspace, 0x33}, {NamedKey::Escape, 0x35}, {NamedKey::MetaRight, 0x36},
      {NamedKey::MetaLeft, 0x37}, {NamedKey::ShiftLeft, 0x38}, {NamedKey::CapsLock, 0x39}, {NamedKey::Alt, 0x3A},
      {NamedKey::ControlLeft, 0x3B}, {NamedKey::ShiftRight, 0x3C}, {NamedKey::AltGr, 0x3D}, {NamedKey::ControlRight, 0x3E},
      {NamedKey::Function, 0x3F}, {NamedKey::F17, 0x40},     {NamedKey::KpDelete, 0x41},  {NamedKey::KpMultiply, 0x43},
      {NamedKey::KpPlus, 0x45}, {NamedKey::NumLock, 0x47},   {NamedKey::VolumeUp, 0x48},  {NamedKey::VolumeDown, 0x49},
      {NamedKey::VolumeMute, 0x4A}, {NamedKey::KpDivide, 0x4B}, {NamedKey::KpReturn, 0x4C}, {NamedKey::KpMinus, 0x4E},
      {NamedKey::F18, 0x4F},    {NamedKey::F19, 0x50},       {NamedKey::KpEqual, 0x51},   {NamedKey::Kp0, 0x52},
      {NamedKey::Kp7, 0x59},    {NamedKey::F20, 0x5A},       {NamedKey::Kp8, 0x5B},       {NamedKey::Kp9, 0x5C},
      {NamedKey::F5, 0x60},     {NamedKey::F6, 0x61},        {NamedKey::F7, 0x62},        {NamedKey::F3, 0x63},
      {NamedKey::F8, 0x64},     {NamedKey::F9, 0x65},        {NamedKey::F11, 0x67},       {NamedKey::F13, 0x69},
      {NamedKey::F16, 0x6A},    {NamedKey::F14, 0x6B},       {NamedKey::F10, 0x6D},       {NamedKey::F12, 0x6F},
      {NamedKey::F15, 0x71},    {NamedKey::Help, 0x72},      {NamedKey::Home, 0x73},      {NamedKey::PageUp, 0x74},
      {NamedKey::Delete, 0x75}, {NamedKey::F4, 0x76},        {NamedKey::End, 0x77},       {NamedKey::F2, 0x78},
      {NamedKey::PageDown, 0x79}, {NamedKey::F1, 0x7A},      {NamedKey::LeftArrow, 0x7B}, {NamedKey::RightArrow, 0x7C},
      {NamedKey::DownArrow, 0x7D}, {NamedKey::UpArrow, 0x7E},
  };
  for (const auto& [key, code] : published) EXPECT_EQ(mac_key_code(key), code) << static_cast<int>(key);
  for (NamedKey none : {NamedKey::PrintScreen, NamedKey::ScrollLock, NamedKey::Pause, NamedKey::Insert}) {
    EXPECT_EQ(mac_key_code(none), std::nullopt) << static_cast<int>(none);
  }
  EXPECT_EQ(mac_key_code(RawKey{RawKeySystem::MacKeyCode, 0x7E}), 0x7E);
  EXPECT_EQ(mac_key_code(RawKey{RawKeySystem::LinuxKeycode, 0x7E}), std::nullopt);
  EXPECT_EQ(mac_key_code(UnknownKey{200}), 200);
  const RawKey raw{RawKeySystem::WindowsScanCode, 0x1234};
  EXPECT_EQ(raw.bytes(), (std::array<std::uint8_t, 4>{2, 0, 0x34, 0x12}));
  EXPECT_EQ(RawKey::from_bytes(raw.bytes()), raw);
}

TEST_F(Simulated, FlagCorrections) {
  constexpr std::uint64_t kFn = ds::kEventFlagSecondaryFn, kPad = ds::kEventFlagNumericPad, kShift = 0x20000,
                          kHelp = 0x400000, kCommand = 0x100000;
  struct Case {
    std::uint16_t code;
    std::uint64_t flags, after_mask, after_clear;
  };
  const Case cases[] = {
      {96, kFn | kShift | 0x100, kShift | 0x100, kShift | 0x100},    // F5: the secondary-function flag goes
      {114, kHelp | kCommand | kFn, kCommand, kCommand},             // Help: the help flag goes too
      {123, kPad | kFn | kShift, kShift, kShift},                    // arrows: the numeric-pad flag goes too
      {96, kPad | kHelp, kPad | kHelp, kPad | kHelp},                // F5 keeps those
      {18, kPad | kFn, kPad | kFn, kFn},                             // the digit 1 is a text key
      {83, kPad, kPad, kPad},                                        // the keypad 1 is not
      {36, kPad, kPad, kPad},                                        // Return is not a text key
      {48, kPad, kPad, kPad},                                        // nor Tab
      {50, kPad, kPad, 0},                                           // the grave accent is
      {93, kPad, kPad, 0},
      {0x90, kFn | 1, 0, 0},                                         // 144: only the mask's bits stay
  };
  for (const auto& c : cases) {
    ds::Event event;
    event.flags = c.flags;
    EXPECT_EQ(mask_function_key_flags(event, c.code).flags, c.after_mask) << c.code;
    EXPECT_EQ(clear_numeric_pad_flag(mask_function_key_flags(event, c.code), c.code).flags, c.after_clear) << c.code;
  }
}

TEST_F(Simulated, ConversionOfEachEvent) {
  auto press = convert_simulated_event(KeyPress{NamedKey::F5}, source());
  ASSERT_TRUE(press);
  EXPECT_EQ(press->type, ds::EventType::KeyDown);
  EXPECT_EQ(press->key_code, 96);
  EXPECT_EQ(press->source_state_id, static_cast<std::int64_t>(ds::EventSourceState::HidSystem));
  auto release = convert_simulated_event(KeyRelease{NamedKey::Num1}, source());
  ASSERT_TRUE(release);
  EXPECT_EQ(release->type, ds::EventType::KeyUp);
  EXPECT_EQ(release->key_code, 18);
  EXPECT_FALSE(convert_simulated_event(KeyPress{NamedKey::Insert}, source()));
  EXPECT_FALSE(convert_simulated_event(KeyRelease{RawKey{RawKeySystem::WindowsVirtualKey, 13}}, source()));

  // Buttons at the pointer's place: where the last delivered mouse event left it.
  ds::Event moved;
  moved.type = ds::EventType::MouseMoved;
  moved.location = {320, 200};
  ds::backdoor::post_hardware_event(moved);
  ds::backdoor::drain_main_queue();
  ds::backdoor::drain_main_queue();
  auto down = convert_simulated_event(ButtonPress{Button::Right}, source());
  ASSERT_TRUE(down);
  EXPECT_EQ(down->type, ds::EventType::RightMouseDown);
  EXPECT_EQ(down->location.x, 320);
  EXPECT_EQ(down->location.y, 200);
  auto up = convert_simulated_event(ButtonRelease{Button::Left}, source());
  ASSERT_TRUE(up);
  EXPECT_EQ(up->type, ds::EventType::LeftMouseUp);
  EXPECT_FALSE(convert_simulated_event(ButtonPress{Button::Middle}, source()));
  EXPECT_FALSE(convert_simulated_event(ButtonRelease{Button::Other}, source()));

  auto move = convert_simulated_event(MouseMove{10.5, 20}, source());
  ASSERT_TRUE(move);
  EXPECT_EQ(move->type, ds::EventType::MouseMoved);
  EXPECT_EQ(move->location.x, 10.5);

  auto wheel = convert_simulated_event(Wheel{-3, 2147483647}, source());
  ASSERT_TRUE(wheel);
  EXPECT_EQ(wheel->type, ds::EventType::ScrollWheel);
  EXPECT_TRUE(wheel->pixel_units);
  EXPECT_EQ(wheel->wheel1, 2147483647);  // delta y
  EXPECT_EQ(wheel->wheel2, -3);
  EXPECT_TRUE(convert_simulated_event(Wheel{-2147483648ll, 0}, source()));
  EXPECT_FALSE(convert_simulated_event(Wheel{0, 2147483648ll}, source()));
  EXPECT_FALSE(convert_simulated_event(Wheel{-2147483649ll, 0}, source()));
}

TEST_F(Simulated, PostingNeedsAPostLocation) {
  post_device_key_event(KeyRelease{NamedKey::KeyA});
  ds::backdoor::drain_main_queue();
  EXPECT_TRUE(ds::backdoor::delivered_events().empty());
  set_simulator_post_location(true);
  post_device_key_event(KeyRelease{NamedKey::KeyA});
  post_device_key_event(KeyRelease{NamedKey::Pause});  // cannot be converted: nothing
  ds::backdoor::drain_main_queue();
  ds::backdoor::drain_main_queue();
  const auto delivered = ds::backdoor::delivered_events();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].type, ds::EventType::KeyUp);
  EXPECT_EQ(delivered[0].key_code, 0);
}

}  // namespace
}  // namespace service::rdev

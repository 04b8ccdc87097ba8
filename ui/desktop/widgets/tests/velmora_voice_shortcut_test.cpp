// The voice shortcut: the key table (its X11 side checked against the kernel's key names as Debian's python3-evdev
// numbers them), the capture of a combination from raw key events, the reading of the stored option with its
// default (the stored text read by Python's json in member order), and the dialog offscreen: capture by key
// events, presets, reset, a save that stores the text and one that fails.

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "velmora/testing/oracle.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/velmora_mac_keys.hpp"
#include "velmora/ui/desktop/widgets/velmora_voice_shortcut.hpp"
#include "velmora/ui/desktop/widgets/velmora_voice_shortcut_dialog.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

// Kernel key name -> the Mac key code of the key at that position.
const std::vector<std::pair<const char*, uint16_t>> kKeys = {
    {"KEY_A", 0},          {"KEY_S", 1},           {"KEY_Z", 6},          {"KEY_Q", 12},        {"KEY_1", 18},
    {"KEY_0", 29},         {"KEY_MINUS", 27},      {"KEY_EQUAL", 24},     {"KEY_ENTER", 36},    {"KEY_TAB", 48},
    {"KEY_SPACE", 49},     {"KEY_GRAVE", 50},      {"KEY_BACKSPACE", 51}, {"KEY_ESC", 53},      {"KEY_LEFTMETA", 55},
    {"KEY_RIGHTMETA", 54}, {"KEY_LEFTSHIFT", 56},  {"KEY_CAPSLOCK", 57},  {"KEY_LEFTALT", 58},  {"KEY_LEFTCTRL", 59},
    {"KEY_RIGHTSHIFT", 60}, {"KEY_RIGHTALT", 61},  {"KEY_RIGHTCTRL", 62}, {"KEY_F1", 122},      {"KEY_F5", 96},
    {"KEY_F12", 111},      {"KEY_F13", 105},       {"KEY_F20", 90},       {"KEY_KP0", 82},      {"KEY_KPENTER", 76},
    {"KEY_KPEQUAL", 81},   {"KEY_102ND", 10},      {"KEY_YEN", 93},       {"KEY_RO", 94},       {"KEY_HOME", 115},
    {"KEY_PAGEUP", 116},   {"KEY_DELETE", 117},    {"KEY_END", 119},      {"KEY_PAGEDOWN", 121}, {"KEY_LEFT", 123},
    {"KEY_RIGHT", 124},    {"KEY_DOWN", 125},      {"KEY_UP", 126},       {"KEY_INSERT", 114},  {"KEY_MUTE", 74},
    {"KEY_VOLUMEUP", 72},  {"KEY_BACKSLASH", 42},  {"KEY_APOSTROPHE", 39}, {"KEY_SLASH", 44},   {"KEY_NUMLOCK", 71},
};

// Python takes the names on stdin and prints each with its number. A name evdev does not know
// raises an error there, which shows here as a nonzero exit code.
std::map<std::string, uint32_t> evdev_codes() {
  std::string names;
  for (const auto& [name, mac] : kKeys) names += std::string(name) + "\n";
  auto python = velmora::testing::run_python(
      "import sys\nimport evdev.ecodes as e\n"
      "for n in sys.stdin.read().split():\n    print(n, getattr(e, n))\n",
      {}, names);
  EXPECT_EQ(python.exit_code, 0) << python.err;
  std::map<std::string, uint32_t> codes;
  std::istringstream lines(python.out);
  std::string name;
  uint32_t code = 0;
  while (lines >> name >> code) codes[name] = code;
  return codes;
}

TEST(VelmoraMacKeys, EachKeyOfThisKeyboardIsTheMacKeyAtItsPosition) {
  const auto codes = evdev_codes();
  // A fatal check, because codes.at() in the loop would throw for a name that did not come back.
  ASSERT_EQ(codes.size(), kKeys.size());
  for (const auto& [name, mac] : kKeys) {
    // X11 key codes are the kernel's plus 8: KEY_A is 30 there and 38 in X11. Its Mac code is 0, a
    // valid key, so a missing counterpart has to be an empty optional and not 0.
    EXPECT_EQ(macKeyCodeOfX11(codes.at(name) + 8), std::optional<uint16_t>(mac)) << name;
  }
  // No X11 key code 0..8 exists, and keys the Mac keyboard lacks have none.
  for (uint32_t none : {0u, 8u, 93u, 135u, 300u}) EXPECT_FALSE(macKeyCodeOfX11(none)) << none;
  // Every code fits the capture's range, and two positions share a Mac key only for the PC keys that stand in
  // for one (Insert and Help, Print and F13, Scroll Lock and F14, Pause and F15).
  std::map<uint16_t, int> uses;
  for (uint32_t x11 = 0; x11 < 256; ++x11) {
    if (auto mac = macKeyCodeOfX11(x11)) {
      EXPECT_LE(*mac, 126) << x11;
      ++uses[*mac];
    }
  }
  // Only codes that were reached are in the map. Each shared code must be reached exactly twice
  // and each other one once, so a doubled entry anywhere in the table shows up here.
  for (const auto& [mac, count] : uses) {
    const bool shared = mac == 114 || mac == 105 || mac == 107 || mac == 113;
    EXPECT_EQ(count, shared ? 2 : 1) << mac;
  }
}

// Builds a press by default; a release or Escape sets its flag afterwards. The held set includes
// the key itself, as it is already down when its event arrives.
VoiceKeyEvent key(std::optional<uint16_t> mac, std::set<uint16_t> held, std::string printable = "") {
  VoiceKeyEvent e;
  e.macKeyCode = mac;
  e.heldMacCodes = std::move(held);
  e.printable = std::move(printable);
  return e;
}

TEST(VelmoraVoiceShortcut, CaptureTakesTheHeldModifiersThenTheMainKey) {
  struct Case {
    const char* what;
    std::vector<VoiceKeyEvent> events;
    bool capturing;
    VoiceShortcut value;
    std::string error;
  };
  // Apart from the press flag this is the event that would capture "A", so the flag alone must
  // keep it out.
  VoiceKeyEvent release = key(0, {0}, "A");
  release.press = false;
  // Code 53 is within the range the capture accepts, so the escape flag must be looked at first or
  // Escape would become the main key.
  VoiceKeyEvent escape = key(53, {53});
  escape.escape = true;
  const std::vector<Case> cases = {
      {"left Option and left Control, then the space bar",
       {key(58, {58}), key(59, {58, 59}), key(49, {58, 59, 49}, " ")},
       false,
       {"macos", 49, {58, 59}, "左⌥ + 左⌃ + Space"},
       ""},
      {"right Command alone waits for the main key", {key(54, {54})}, true, velmoraVoiceDefault(), ""},
      {"a letter with right Shift", {key(1, {60, 1}, "S")}, false, {"macos", 1, {60}, "右⇧ + S"}, ""},
      {"a key without a label", {key(10, {10}, "")}, false, {"macos", 10, {}, "按键 10"}, ""},
      {"a key the Mac keyboard lacks", {key(std::nullopt, {})}, true, velmoraVoiceDefault(), kVoiceUnsupportedKey},
      {"a code beyond 126", {key(127, {})}, true, velmoraVoiceDefault(), kVoiceUnsupportedKey},
      {"an unsupported key, then a good one clears the error",
       {key(std::nullopt, {}), key(0, {0}, "A")},
       false,
       {"macos", 0, {}, "A"},
       ""},
      {"a release changes nothing", {release}, true, velmoraVoiceDefault(), ""},
      {"Escape stops", {escape}, false, velmoraVoiceDefault(), ""},
      {"five modifiers are kept as captured",
       {key(3, {54, 55, 56, 58, 59, 3}, "F")},
       false,
       {"macos", 3, {54, 55, 56, 58, 59}, "右⌘ + 左⌘ + 左⇧ + 左⌥ + 左⌃ + F"},
       ""},
  };
  for (const Case& c : cases) {
    VoiceCapture capture;
    capture.start();
    // Modifier presses only wait; the first other key takes the modifiers held at that moment and
    // ends the capture. Held {58, 59, 49} with main key 49 gives the modifiers {58, 59}, without
    // the main key. An unsupported key sets the error and leaves the capture running with its old
    // value.
    for (const VoiceKeyEvent& e : c.events) capture.capture(e);
    EXPECT_EQ(capture.capturing(), c.capturing) << c.what;
    EXPECT_EQ(capture.value(), c.value) << c.what;
    EXPECT_EQ(capture.error(), c.error) << c.what;
  }
  // Never started, so it must refuse the key and keep the default.
  VoiceCapture idle;
  EXPECT_FALSE(idle.capture(key(0, {0}, "A")));
  EXPECT_EQ(idle.value(), velmoraVoiceDefault());
}

TEST(VelmoraVoiceShortcut, StoredValuesReadAsTheirRecordOrTheDefault) {
  struct Case {
    std::string stored;
    VoiceShortcut read;
  };
  const std::vector<Case> cases = {
      {R"({"platform":"macos","keycode":49,"modifiers":[58],"label":"左⌥ + Space"})", {"macos", 49, {58}, "左⌥ + Space"}},
      {R"({"platform":"macos","keycode":61,"modifiers":[]})", {"macos", 61, {}, ""}},
      {R"({"platform":"windows","keycode":49,"modifiers":[],"label":"x"})", velmoraVoiceDefault()},
      {R"({"platform":"macos","keycode":"49","modifiers":[]})", velmoraVoiceDefault()},
      {R"({"platform":"macos","keycode":49.5,"modifiers":[]})", velmoraVoiceDefault()},
      {R"({"platform":"macos","keycode":49})", velmoraVoiceDefault()},
      {R"({"platform":"macos","keycode":18446744073709551615,"modifiers":[]})", velmoraVoiceDefault()},
      {R"(["macos",49])", velmoraVoiceDefault()},
      {"", velmoraVoiceDefault()},
      {"{", velmoraVoiceDefault()},
  };
  // A missing label is read as an empty one, but the platform must be "macos", the keycode an
  // integer that fits, and the modifiers present. Anything else gives the whole default and never
  // a half-read record; 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer.
  for (const Case& c : cases) EXPECT_EQ(decodeVoiceShortcut(c.stored), c.read) << c.stored;
  EXPECT_EQ(velmoraVoiceShortcutLabel(nullptr), "右⌘");

  // Python keeps the members in the order of the text, so this comparison also fails if the dump
  // sorts its keys, which would put "keycode" first.
  auto python = velmora::testing::run_python(
      "import json, sys\nprint(list(json.loads(sys.stdin.read()).items()))\n", {},
      VoiceShortcut{"macos", 49, {58}, "左⌥ + Space"}.toJson().dump());
  EXPECT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, "[('platform', 'macos'), ('keycode', 49), ('modifiers', [58]), ('label', '左⌥ + Space')]\n");
}

struct Stored {
  std::vector<std::string> texts;
  bool fail = false;
};

// The parameters live in the coroutine's own frame, so the text stays valid while the task exists;
// the Stored object must outlive the task. The text is recorded even when the write is set to
// fail.
runtime::Task<bool> write_to(Stored* stored, std::string text) {
  stored->texts.push_back(std::move(text));
  co_return !stored->fail;
}

class VoiceDialog : public velmora::testing_qt::WithQtApp, public ::testing::Test {
 protected:
  // Loading gives right Option each time, whatever was saved before, so a second dialog starts
  // from the same value as the first. Saving goes to the fixture's record, where a test can change
  // fail while a dialog is open.
  VoiceShortcutStore store() {
    return {[] { return VoiceShortcut{"macos", 61, {}, "右⌥"}; },
            [this](std::string text) { return write_to(&stored, std::move(text)); }};
  }
  void press(VelmoraVoiceShortcutDialog& dialog, uint32_t x11, Qt::Key qt, bool down = true) {
    // The X11 code travels as the native scan code, which names the key's position. The Qt
    // modifiers stay empty even while Alt is down, so the dialog has to learn the held keys from
    // the presses and releases themselves.
    QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, qt, Qt::NoModifier, x11, 0, 0);
    QApplication::sendEvent(dialog.captureButton(), &event);
  }
  Stored stored;
};

TEST_F(VoiceDialog, CapturesByKeyPositionChoosesPresetsAndSavesTheRecord) {
  VelmoraVoiceShortcutDialog dialog(store());
  EXPECT_EQ(dialog.width(), VelmoraVoiceShortcutDialog::kWidth);
  EXPECT_EQ(dialog.presets()->currentText(), QStringLiteral("右⌥"));
  EXPECT_EQ(dialog.currentLabel()->text(), QStringLiteral("当前：右⌥"));

  dialog.captureButton()->click();
  EXPECT_EQ(dialog.captureButton()->text(), QStringLiteral("请按快捷键，Esc 取消录入"));
  EXPECT_FALSE(dialog.saveButton()->isEnabled());
  // 64 is the kernel's left Alt, 56, plus 8 and becomes Mac code 58; 65 is the space bar, 57 plus
  // 8, and becomes 49.
  press(dialog, 64, Qt::Key_Alt);  // Alt_L
  press(dialog, 65, Qt::Key_Space);
  EXPECT_FALSE(dialog.state().capturing());
  EXPECT_EQ(dialog.state().value(), (VoiceShortcut{"macos", 49, {58}, "左⌥ + Space"}));
  EXPECT_EQ(dialog.currentLabel()->text(), QStringLiteral("当前：左⌥ + Space"));
  EXPECT_EQ(dialog.presets()->currentIndex(), -1);  // the hint "自定义组合"
  EXPECT_TRUE(dialog.saveButton()->isEnabled());
  // The releases take both keys out of the held set, so the next capture does not start with Alt
  // down.
  press(dialog, 65, Qt::Key_Space, false);
  press(dialog, 64, Qt::Key_Alt, false);

  // A key without a Mac counterpart keeps the capture running with the error; Escape ends it unchanged.
  dialog.captureButton()->click();
  press(dialog, 135, Qt::Key_Menu);
  EXPECT_TRUE(dialog.state().capturing());
  EXPECT_EQ(dialog.errorLabel()->text().toStdString(), kVoiceUnsupportedKey);
  press(dialog, 9, Qt::Key_Escape);
  EXPECT_FALSE(dialog.state().capturing());
  EXPECT_EQ(dialog.result(), 0);  // Escape went to the capture: the dialog was not rejected

  // The test's store writes without waiting, so the save has finished when the call returns and
  // needs no scheduler. It stores the first capture, which the canceled second one left in place.
  runtime::Task<void> saving = dialog.save();
  ASSERT_EQ(stored.texts.size(), 1u);
  EXPECT_EQ(stored.texts[0], R"({"platform":"macos","keycode":49,"modifiers":[58],"label":"左⌥ + Space"})");
  EXPECT_EQ(dialog.result(), QDialog::Accepted);

  // Presets and the default.
  VelmoraVoiceShortcutDialog again(store());
  again.presets()->setCurrentIndex(8);
  // QComboBox sends activated only for a user's choice, not for setCurrentIndex(), so the test
  // sends it by hand.
  emit again.presets()->activated(8);
  EXPECT_EQ(again.state().value(), (VoiceShortcut{"macos", 63, {}, "Fn"}));
  again.resetButton()->click();
  EXPECT_EQ(again.state().value(), velmoraVoiceDefault());
  stored.fail = true;
  runtime::Task<void> failing = again.save();
  // A failed write keeps the dialog open with its message, and the save button stays enabled for
  // another try.
  EXPECT_EQ(again.errorLabel()->text(), QStringLiteral("保存失败，请重试。"));
  EXPECT_NE(again.result(), QDialog::Accepted);
  EXPECT_TRUE(again.saveButton()->isEnabled());
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets

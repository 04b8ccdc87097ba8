// The remote screen on a real X server (Debian's Xvfb), driven by xdotool through XTEST: the X server's keys and
// buttons reach the stand-in core as key calls with the USB HID usages of the keys pressed, and as mouse messages.
// The usages are those of the HID Usage Tables' keyboard page, keyed by python3-evdev's names of the Linux key
// codes; Python's python3-xlib says which key code the server gives each key symbol.
//
// Registered to run under xvfb-run on the X platform (QT_QPA_PLATFORM=xcb); without an X display it fails.

#include <gtest/gtest.h>

#include <QProcess>

#include "session_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/ui/desktop/widgets/remote_frame_view.hpp"

namespace velmora::ui::desktop::widgets {
namespace {

using nlohmann::json;

// Runs xdotool with `arguments`; its exit status.
int xdotool(const QStringList& arguments) {
  QProcess process;
  process.start(QStringLiteral("xdotool"), arguments);
  if (!process.waitForFinished(30000)) return -1;
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

class RemoteViewX11 : public testing_qt::WithQtApp, public models::testing::SessionFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under xvfb-run with QT_QPA_PLATFORM=xcb";
    SessionFixture::SetUp();
    backdoor->parlane_test_set_app_name("Velmora");
    env.isProduct = [] { return true; };
    start("123456789");
    push(models::testing::peer_info_event(json::array({{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}}}), 0));
    drive(100);
    auto set = impl->sessionSetViewStyle(ffi->sessionId(), "original");
    ASSERT_TRUE(await(set));
    view = std::make_unique<RemoteFrameView>(ffi->imageModel(), &ffi->cursorModel(), &ffi->canvasModel());
    view->setInput(&ffi->inputModel(), &stateGlobal);
    view->resize(400, 300);
    view->show();
    ASSERT_TRUE(testing_qt::spin_until([&] { return view->isVisible() && view->windowHandle() != nullptr; }));
    auto fitting = ffi->canvasModel().updateViewStyle(false);
    ASSERT_TRUE(bridge::testing::settle_until_ready(*backdoor, scheduler, fitting));
    ASSERT_EQ(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(view->winId())}), 0);
    ASSERT_TRUE(testing_qt::spin_until([&] { return view->hasFocus(); }, std::chrono::seconds(30)));
    backdoor->parlane_test_clear_call_log();
  }
  void TearDown() override {
    view.reset();
    SessionFixture::TearDown();
  }
  // Waits until the core has `count` calls of `fn`.
  json calls(const std::string& fn, std::size_t count) {
    testing_qt::spin_until(
        [&] {
          settle();
          return backdoor->calls_of(fn).size() >= count;
        },
        std::chrono::seconds(30));
    return backdoor->calls_of(fn);
  }
  std::unique_ptr<RemoteFrameView> view;
};

// The keys pressed: the key symbol xdotool names, the Linux key's name, its keyboard-page usage id.
struct KeyCase {
  const char* keysym;
  const char* evdev;
  int usage;
};
const KeyCase kKeys[] = {
    {"a", "KEY_A", 0x04},           {"z", "KEY_Z", 0x1D},           {"1", "KEY_1", 0x1E},
    {"0", "KEY_0", 0x27},           {"Return", "KEY_ENTER", 0x28},  {"Escape", "KEY_ESC", 0x29},
    {"BackSpace", "KEY_BACKSPACE", 0x2A}, {"Tab", "KEY_TAB", 0x2B}, {"space", "KEY_SPACE", 0x2C},
    {"minus", "KEY_MINUS", 0x2D},   {"bracketleft", "KEY_LEFTBRACE", 0x2F}, {"semicolon", "KEY_SEMICOLON", 0x33},
    {"grave", "KEY_GRAVE", 0x35},   {"slash", "KEY_SLASH", 0x38},   {"F1", "KEY_F1", 0x3A},
    {"F12", "KEY_F12", 0x45},       {"Home", "KEY_HOME", 0x4A},     {"Delete", "KEY_DELETE", 0x4C},
    {"Right", "KEY_RIGHT", 0x4F},   {"Up", "KEY_UP", 0x52},         {"KP_Enter", "KEY_KPENTER", 0x58},
    {"KP_Add", "KEY_KPPLUS", 0x57}, {"KP_Divide", "KEY_KPSLASH", 0x54},
    {"Shift_L", "KEY_LEFTSHIFT", 0xE1}, {"Shift_R", "KEY_RIGHTSHIFT", 0xE5},
    {"Control_L", "KEY_LEFTCTRL", 0xE0}, {"Control_R", "KEY_RIGHTCTRL", 0xE4},
    {"Alt_L", "KEY_LEFTALT", 0xE2}, {"Super_L", "KEY_LEFTMETA", 0xE3},
};

TEST_F(RemoteViewX11, KeysArriveWithTheirUsagesAndTheLockState) {
  // The X server's key code of each symbol, less 8, is the Linux code python3-evdev names.
  std::string names, syms;
  for (const KeyCase& k : kKeys) {
    names += std::string(names.empty() ? "" : ",") + k.evdev;
    syms += std::string(syms.empty() ? "" : ",") + k.keysym;
  }
  auto python = velmora::testing::run_python(
      "import json, sys\nfrom evdev import ecodes\nfrom Xlib import XK, display\nd = display.Display()\n"
      "out = {}\nfor n, s in zip(sys.argv[1].split(','), sys.argv[2].split(',')):\n"
      "    out[n] = [ecodes.ecodes[n], d.keysym_to_keycode(XK.string_to_keysym(s)) - 8]\nprint(json.dumps(out))\n",
      {names, syms});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  const json codes = json::parse(python.out);
  for (const KeyCase& k : kKeys) EXPECT_EQ(codes[k.evdev][0], codes[k.evdev][1]) << k.evdev;

  // Each key's press and release carry its usage (xdotool may press the first key of a modifier around another).
  std::size_t seen = 0;
  for (const KeyCase& k : kKeys) {
    ASSERT_EQ(xdotool({QStringLiteral("key"), QString::fromLatin1(k.keysym)}), 0) << k.keysym;
    auto released = [&](const json& sent) {
      for (std::size_t i = seen; i < sent.size(); ++i) {
        if (sent[i]["args"]["usbHid"] == k.usage && sent[i]["args"]["downOrUp"] == false) return true;
      }
      return false;
    };
    ASSERT_TRUE(testing_qt::spin_until(
        [&] {
          settle();
          return released(backdoor->calls_of("session_handle_ui_key_event"));
        },
        std::chrono::seconds(30)))
        << k.keysym << ": " << backdoor->calls_of("session_handle_ui_key_event").dump();
    const json sent = backdoor->calls_of("session_handle_ui_key_event");
    bool pressed = false;
    for (std::size_t i = seen; i < sent.size(); ++i) {
      const int usage = sent[i]["args"]["usbHid"];
      if (usage == k.usage && sent[i]["args"]["downOrUp"] == true) pressed = true;
      EXPECT_TRUE(usage == k.usage || (usage >= 0xE0 && usage <= 0xE7)) << k.keysym << " sent " << usage;
    }
    EXPECT_TRUE(pressed) << k.keysym;
    seen = sent.size();
  }
  std::size_t expected = seen;
  // A shifted letter types its capital; a held key repeats as presses without releases between them.
  ASSERT_EQ(xdotool({QStringLiteral("key"), QStringLiteral("shift+b")}), 0);
  json sent = calls("session_handle_ui_key_event", expected + 4);
  ASSERT_GE(sent.size(), expected + 4);
  EXPECT_EQ(sent[expected + 1]["args"]["character"], "B");
  EXPECT_EQ(sent[expected + 1]["args"]["usbHid"], 0x05);
  expected = sent.size();
  // Caps Lock on: the next key carries its bit (2) from the server's indicators; off again after.
  ASSERT_EQ(xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock"), QStringLiteral("a")}), 0);
  sent = calls("session_handle_ui_key_event", expected + 4);
  ASSERT_GE(sent.size(), expected + 4);
  EXPECT_EQ(sent[expected + 2]["args"]["lockModes"].get<int>() & 2, 2);
  ASSERT_EQ(xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock")}), 0);
}

TEST_F(RemoteViewX11, ButtonsAndTheWheelArriveAsMouseMessages) {
  const QString window_id = QString::number(view->winId());
  ASSERT_EQ(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), window_id, QStringLiteral("50"),
                     QStringLiteral("60")}),
            0);
  calls("session_send_mouse", 1);
  backdoor->parlane_test_clear_call_log();
  // Buttons 1, 2, 3, 8 and 9, then the wheel's 4, 5, 6 and 7.
  for (const char* button : {"1", "2", "3", "8", "9", "4", "5", "6", "7"}) {
    ASSERT_EQ(xdotool({QStringLiteral("click"), QString::fromLatin1(button)}), 0) << button;
  }
  const json sent = calls("session_send_mouse", 14);
  ASSERT_EQ(sent.size(), 14u);
  std::vector<std::string> messages;
  for (const auto& call : sent) messages.push_back(call["args"]["msg"]);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          R"({"buttons":"left","type":"down","x":"0","y":"0"})",
                          R"({"buttons":"left","type":"up","x":"0","y":"0"})",
                          R"({"buttons":"wheel","type":"down","x":"0","y":"0"})",
                          R"({"buttons":"wheel","type":"up","x":"0","y":"0"})",
                          R"({"buttons":"right","type":"down","x":"0","y":"0"})",
                          R"({"buttons":"right","type":"up","x":"0","y":"0"})",
                          R"({"buttons":"back","type":"down","x":"0","y":"0"})",
                          R"({"buttons":"back","type":"up","x":"0","y":"0"})",
                          R"({"buttons":"forward","type":"down","x":"0","y":"0"})",
                          R"({"buttons":"forward","type":"up","x":"0","y":"0"})",
                          R"({"type":"wheel","x":"0","y":"1"})",
                          R"({"type":"wheel","x":"0","y":"-1"})",
                          R"({"type":"wheel","x":"1","y":"0"})",
                          R"({"type":"wheel","x":"-1","y":"0"})",
                      }));
  // Python reads every message as an object of texts.
  auto python = velmora::testing::run_python(
      "import json, sys\nprint(all(all(isinstance(v, str) for v in json.loads(m).values()) for m in sys.argv[1:]))\n",
      messages);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(python.out, "True\n");
}

}  // namespace
}  // namespace velmora::ui::desktop::widgets

#pragma once
// Key events of a window as the engine hands them to the UI code: the physical key as its USB HID usage (usage page
// in the upper 16 bits, usage id in the low 16), a logical key id, the character typed, the synthesized flag and
// the lock keys' state. On X11 a key's native scan code is its XKB keycode, which is the Linux evdev code plus 8;
// the evdev code gives the usage through our table. UI thread only.

#include <QKeyEvent>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform::ui_engine {

enum class EngineKeyKind { down, repeat, up };

// Logical key ids of the modifier keys (the other keys: a letter's or digit's lower-case character code, else the
// window system's key code in the plane 0x1100000000, 0 when unknown).
namespace engine_logical_keys {
inline constexpr uint64_t kControlLeft = 0x200000100;
inline constexpr uint64_t kControlRight = 0x200000101;
inline constexpr uint64_t kShiftLeft = 0x200000102;
inline constexpr uint64_t kShiftRight = 0x200000103;
inline constexpr uint64_t kAltLeft = 0x200000104;
inline constexpr uint64_t kAltRight = 0x200000105;
inline constexpr uint64_t kMetaLeft = 0x200000106;
inline constexpr uint64_t kMetaRight = 0x200000107;
inline constexpr uint64_t kOtherKeyPlane = 0x1100000000;
}  // namespace engine_logical_keys

struct EngineKeyEvent {
  EngineKeyKind kind = EngineKeyKind::down;
  uint32_t usbHid = 0;
  uint64_t logicalKey = 0;
  std::optional<std::string> character;  // none for keys that type nothing or only a control character
  bool synthesized = false;
  std::chrono::milliseconds timeStamp{0};
};

// The USB HID usage of a Linux evdev key code, 0 for a code without one. Keys of the keyboard page are 0x0007xxxx,
// media keys of the consumer page 0x000Cxxxx.
uint32_t hid_usage_of_evdev(uint32_t evdevCode);
// The logical key of a usage (the modifiers) or of the typed text and key code; 0 when unknown.
uint64_t logical_key_of(uint32_t usbHid, int qtKey, const QString& text);

// Lock-key bits: 2 Caps Lock, 4 Num Lock, 8 Scroll Lock.
inline constexpr int kEngineCapsLock = 2;
inline constexpr int kEngineNumLock = 4;
inline constexpr int kEngineScrollLock = 8;

// The local keyboard's lock state from the X server's XKB indicators (Qt's modifiers show no Scroll Lock). Opens
// its own connection to $DISPLAY at first use; 0 when there is no X display.
class LockKeyState {
 public:
  LockKeyState();
  ~LockKeyState();
  LockKeyState(const LockKeyState&) = delete;
  LockKeyState& operator=(const LockKeyState&) = delete;
  int current();
  bool connected();

 private:
  struct X;
  std::unique_ptr<X> x_;
  bool tried_ = false;
};

// Turns a window's Qt key events into engine key events. X11's auto-repeat sends a release and a press for every
// repeat, which Qt marks as auto-repeat only when it finds the press already queued behind the release: on a busy
// machine it may not, and a held key would reach the peer as releases. So the mapper asks the X server (once per
// process, on Qt's own connection) to send a held key's repeats as presses only, and takes a press of a key it
// already holds down as a repeat. Where the server refuses, Qt's marks remain the only guide.
class KeyEventMapper {
 public:
  KeyEventMapper();
  // None for events that carry no key action (an auto-repeat's release).
  std::optional<EngineKeyEvent> map(const QKeyEvent& event);
  // The keys went up where this mapper does not see them (the view or its window lost the focus): the next press
  // of each is a new one.
  void forget_held_keys();

 private:
  std::array<bool, 256> held_{};  // by native scan code (the XKB keycode)
};

// Asks the X server of Qt's connection to send no release between a held key's repeats. True when the server
// agreed; false off X11 or when it has no such option. Idempotent; UI thread only.
bool request_detectable_auto_repeat();

}  // namespace velmora::platform::ui_engine

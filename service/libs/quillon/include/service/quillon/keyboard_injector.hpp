#pragma once
// The keyboard injector of this platform: the process-wide injector with its event source, double-click interval
// and modifier flags, the macOS virtual key code of each key, per keyboard layout for characters, and the posting
// of keyboard events with the mark the privacy-mode tap lets through.
//
// Threads: the process-wide injector is used under its lock (with_keyboard_injector); an injector of one's own
// needs no lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "service/display_system/events.hpp"
#include "service/ipc/payloads.hpp"

namespace service::quillon {

inline constexpr std::uint16_t kNoKeyCode = 0xFFFF;
// Source user data of every event this layer posts.
inline constexpr std::int64_t kInjectedEventMark = 100;

// The US ANSI layout's key code of an unshifted character; kNoKeyCode for every other character.
std::uint16_t fixed_layout_key_code(char32_t character);

class KeyboardInjector {
 public:
  // Creation: the double-click interval from the system (500 ms when it gives none), an event source of the
  // combined session state.
  KeyboardInjector();

  // The macOS virtual key code of a key (kNoKeyCode for none).
  std::uint16_t key_code_for(const ipc::KeyboardKey& key);
  // The key code that types the character on the current keyboard layout.
  std::uint16_t layout_key_code(char32_t character);
  // Sets the event's flags (unless keep_flags, or F11 with no flags), marks it and posts it at the HID location.
  void post_key_event(std::uint64_t flags, bool keep_flags, display_system::Event event, std::uint16_t key_code);

  std::shared_ptr<display_system::EventSource> event_source;
  std::uint32_t double_click_interval_ms = 500;
  std::uint64_t modifier_flags = 0;
  bool keep_event_flags = false;
  // Keyboard-layout id -> character -> key code.
  std::map<std::string, std::map<char32_t, std::uint16_t>> layout_key_maps;
  // Kept for the input code that builds on the injector; nothing here reads or changes them.
  std::optional<std::uint64_t> pending_click;
  std::uint64_t counter = 1;
};

// Runs `use` with the process-wide injector (made on first use) under its lock.
void with_keyboard_injector(const std::function<void(KeyboardInjector&)>& use);

}  // namespace service::quillon

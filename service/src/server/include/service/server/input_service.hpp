#pragma once
// The keys a process that injects input holds down, with the time each was pressed, and their release: one by
// one after 360 s, all at once when the process is told to close. Nothing in the service records a key as down;
// the injecting code of a session process does.
//
// Threads: any. The record's lock is held only to copy, enter or remove; the key-ups are sent from jobs on the
// main dispatch queue, one after another, and nobody waits for them.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "service/ipc/payloads.hpp"
#include "service/rdev/simulated_event.hpp"
#include "velmora/async/clock.hpp"

namespace service::server {

// A held key: a raw key of the low-level simulator (its four bytes), or a key code: 1 to 75 name a control key,
// 9999 and above the character of code point n - 9999; other numbers name nothing.
struct HeldKey {
  enum class Form : std::uint8_t { DeviceKey, KeyCode };
  Form form = Form::KeyCode;
  std::array<std::uint8_t, 4> device{};
  std::uint64_t key_code = 0;

  static HeldKey device_key(rdev::RawKey key) { return HeldKey{Form::DeviceKey, key.bytes(), 0}; }
  static HeldKey code(std::uint64_t number) { return HeldKey{Form::KeyCode, {}, number}; }
  auto operator<=>(const HeldKey&) const = default;
};

inline constexpr std::chrono::milliseconds kStuckKeyTimeout{360'000};

void record_key_state(const HeldKey& key, bool down, velmora::async::Clock& clock = velmora::async::real_clock());
// Releases keys held 360 s or longer (a time in the future counts as not elapsed), or every key with `force`.
void release_stuck_keys(bool force, velmora::async::Clock& clock = velmora::async::real_clock());
// Releases every held key, once per process; logs "fix_key_down_timeout_at_exit".
void fix_key_down_timeout_at_exit();
// The job that sends one key's key-up (main queue).
void release_held_key(const HeldKey& key);

// The control key a key code of 1 to 75 names.
std::optional<ipc::KeyboardKeyName> control_key(std::uint64_t number);

// The keys recorded now (tests).
std::vector<HeldKey> held_keys();
// Back to the start of a process (tests).
void reset_input_service();

}  // namespace service::server

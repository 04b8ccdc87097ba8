#pragma once
// Privacy mode above the platform's blackout: backends chosen by key from a registry, the connection that owns
// privacy mode with the rules of who may turn it on and off, the process-wide current backend, and the turn-off
// of the close request. The only backend here is the macOS one, "privacy_mode_impl_macos".
//
// Locks: every backend operation runs with the current backend's slot locked (through with_current_backend); the
// registry's lock is taken inside the slot's only by switch_privacy_mode_impl and the first fill of the slot.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/ipc/payloads.hpp"
#include "velmora/base/result.hpp"

namespace service::privacy_mode {

inline constexpr std::string_view kMacosImplKey = "privacy_mode_impl_macos";

using ConnId = std::int32_t;

class PrivacyModeBackend {
 public:
  virtual ~PrivacyModeBackend() = default;
  // Two operations the backends of other platforms use; nothing here calls them and the macOS backend answers 0.
  virtual int init() = 0;
  virtual int clear() = 0;
  virtual void release() = 0;
  virtual velmora::Result<bool, std::string> turn_on_for(ConnId conn) = 0;
  virtual velmora::Result<void, std::string> turn_off_for(ConnId conn, ipc::PrivacyModeState state) = 0;
  virtual ConnId owner() const = 0;
  virtual std::string impl_key() const = 0;
  virtual velmora::Result<bool, std::string> check_turn_on(ConnId conn) = 0;
  virtual velmora::Result<void, std::string> check_turn_off(ConnId conn) = 0;
};

// The platform switch the macOS backend drives (MacSetPrivacyMode by default).
using PrivacySwitch = std::function<bool(bool on)>;

// The macOS backend; a new one owns nothing and has not touched the screens. Destroying it turns privacy off.
std::unique_ptr<PrivacyModeBackend> new_macos_privacy_mode(std::string key, PrivacySwitch platform = {});

// Runs `use` with the current backend (none when the slot is empty) while the slot is locked. The slot is filled
// at its first use from the options snapshot's "privacy-mode-impl-key" (every value means the macOS backend).
void with_current_backend(const std::function<void(PrivacyModeBackend*)>& use);

// With a backend installed: its turn_off_for, and true; otherwise false and nothing.
std::pair<bool, std::optional<velmora::Result<void, std::string>>> turn_off_privacy_mode_for(
    ConnId conn, ipc::PrivacyModeState state);

// Replaces the current backend by the one registered under `key`, unless it already has that key; an unknown
// key changes nothing.
void switch_privacy_mode_impl(std::string_view key);

// Back to the start of a process, with `platform` as the macOS backend's switch (tests).
void reset_privacy_mode(PrivacySwitch platform = {});

}  // namespace service::privacy_mode

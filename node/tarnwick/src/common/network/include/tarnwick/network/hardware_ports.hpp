#pragma once
// The hardware-port test of the physical-interface listing: an interface counts as physical only if the network
// configuration tool lists it as a device ("networksetup -listallhardwareports") and the line after its device
// line does not say "Virtual Interface". Where no such tool exists (a Linux host without the stand-in tools) the
// test is not made and the flags alone decide.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/async/clock.hpp"

namespace tarnwick::network {

inline constexpr std::chrono::seconds kHardwarePortCacheTime{60};
inline constexpr std::chrono::seconds kHardwarePortCommandLimit{2};

// What one run of the tool gave.
struct HardwarePortOutput {
  enum class Kind {
    kNoTool,  // no such tool here: the test is not made
    kFailed,  // it could not start, failed, ran past kHardwarePortCommandLimit (killed) or wrote no UTF-8 text
    kListed,
  };
  Kind kind = Kind::kNoTool;
  std::string text;   // kListed: the standard output
  std::string error;  // kFailed: what went wrong
};

// Where the listing comes from: tests replace these.
struct HardwarePortSettings {
  std::function<HardwarePortOutput()> run;
  velmora::async::Clock* clock = &velmora::async::real_clock();
};
// The tool of `tool_folder` (none: the tool folder of the environment, read at each run), else
// /usr/sbin/networksetup; kNoTool when neither is an executable file.
HardwarePortSettings default_hardware_port_settings(std::optional<std::filesystem::path> tool_folder = std::nullopt);
void set_hardware_port_settings(HardwarePortSettings settings);

// The listing through the process's cache: a text stored less than kHardwarePortCacheTime (whole seconds) ago is
// used again unless it is empty; a failed run stores the empty text, which fails every interface until a later run
// succeeds. None: no tool here. One run at a time; concurrent callers wait for it.
std::optional<std::string> cached_hardware_port_listing();
// Forgets the stored text (tests).
void reset_hardware_port_cache();

// The first line holding both "Device:" and `name` (substrings: en1 matches a line of en10), unless the next line
// holds "Virtual Interface"; a device line that is the text's last line passes.
bool passes_hardware_port_test(std::string_view listing, std::string_view name);

}  // namespace tarnwick::network

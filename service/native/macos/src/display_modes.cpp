// Display modes: counting, listing and reading them, and switching a display to a size while remembering the
// mode it had before the first switch of a chain, for a later restore or forget.
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "service/display_system/displays.hpp"
#include "service/macos/exports.hpp"
#include "velmora/base/text_case.hpp"

namespace service::macos {

namespace {

namespace ds = service::display_system;

struct SavedDisplayMode {
  ds::DisplayMode initial;
  std::optional<ds::DisplayMode> applied;
  std::optional<std::string> uuid;
};

struct ModeMemory {
  std::mutex mutex;  // the mode lock: guards saved
  std::map<ds::DisplayId, SavedDisplayMode> saved;
};

ModeMemory& memory() {
  static ModeMemory* instance = new ModeMemory();
  return *instance;
}

bool modes_equal(const std::optional<ds::DisplayMode>& a, const std::optional<ds::DisplayMode>& b) {
  return a && b && a->io_mode_id == b->io_mode_id && a->pixel_width == b->pixel_width &&
         a->pixel_height == b->pixel_height && a->width == b->width && a->height == b->height &&
         a->refresh_rate == b->refresh_rate;
}

std::size_t bit_depth(const ds::DisplayMode& mode) {
  static const std::pair<std::string_view, std::size_t> depths[] = {
      {"-32FR32FG32FB32", 96},
      {"-16R16G16B16", 64},
      {"-16FR16FG16FB16", 48},
      {"--------RRRRRRRRGGGGGGGGBBBBBBBB", 32},
      {"--RRRRRRRRRRGGGGGGGGGGBBBBBBBBBB", 30},
      {"-RRRRRGGGGGBBBBB", 16},
      {"PPPPPPPP", 8},
  };
  for (const auto& [encoding, depth] : depths) {
    if (velmora::equal_ignoring_ascii_case(mode.pixel_encoding, encoding)) return depth;
  }
  return 0;
}

bool reconfigure(ds::DisplayId display, const ds::DisplayMode& mode) {
  auto configuration = ds::displays().begin_configuration();
  if (!configuration) return false;
  if (!configuration->configure(display, mode)) {
    configuration->cancel();
    return false;
  }
  return configuration->complete_for_session();
}

bool same_uuid(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a && b && *a == *b; }

bool set_mode(ds::DisplayId display, std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(memory().mutex);
  auto& displays = ds::displays();
  auto current = displays.current_mode(display);
  auto list = displays.copy_modes(display, true);
  if (!current || !list) return false;
  const std::size_t current_depth = bit_depth(*current);
  const ds::DisplayMode* chosen = nullptr;
  int best = -1;
  for (const auto& mode : *list) {
    if (!mode.usable_for_desktop || mode.width != width || mode.height != height) continue;
    const int score = (mode.pixel_width > mode.width ? 1 : 0) + (bit_depth(mode) == current_depth ? 2 : 0) +
                      (mode.refresh_rate == current->refresh_rate ? 4 : 0);
    if (score > best) {
      best = score;
      chosen = &mode;
    }
  }
  if (chosen == nullptr || !reconfigure(display, *chosen)) return false;
  auto& saved = memory().saved;
  const auto uuid = displays.uuid(display);
  if (auto found = saved.find(display); found != saved.end()) {
    // A chain of this layer's changes keeps its first mode; a change by someone else, or another display under
    // the same id, starts a new chain.
    if (!(same_uuid(uuid, found->second.uuid) && modes_equal(current, found->second.applied))) saved.erase(found);
  }
  if (!saved.contains(display)) saved.emplace(display, SavedDisplayMode{*current, std::nullopt, uuid});
  saved.at(display).applied = *chosen;
  return true;
}

std::int32_t restore_mode(ds::DisplayId display) {
  std::lock_guard lock(memory().mutex);
  auto& saved = memory().saved;
  auto found = saved.find(display);
  if (found == saved.end()) return 0;
  auto& displays = ds::displays();
  if (!displays.is_online(display)) return 1;
  auto current = displays.current_mode(display);
  if (!current) return 1;
  const auto uuid = displays.uuid(display);
  const bool same_display = same_uuid(uuid, found->second.uuid);
  const bool is_applied = same_display && modes_equal(current, found->second.applied);
  const bool is_initial = same_display && modes_equal(current, found->second.initial);
  if (!is_applied || is_initial) {
    saved.erase(found);
    return is_initial ? 0 : 2;
  }
  const ds::DisplayMode initial = found->second.initial;
  if (!reconfigure(display, initial)) return 1;
  if (modes_equal(displays.current_mode(display), initial)) {
    saved.erase(display);
    return 0;
  }
  return 1;
}

}  // namespace

}  // namespace service::macos

using namespace service::macos;
namespace ds = service::display_system;

extern "C" bool MacGetModeNum(std::uint32_t display, std::int32_t* count) {
  try {
    auto list = ds::displays().copy_modes(display, true);
    if (!list || count == nullptr) return false;
    *count = static_cast<std::int32_t>(std::min<std::size_t>(list->size(), INT32_MAX));
    return true;
  } catch (...) {
    return false;
  }
}

extern "C" bool VelmoraMacGetModes(std::uint32_t display, std::uint32_t* widths, std::uint32_t* heights,
                                   std::uint8_t* hidpi, std::uint32_t capacity, std::uint32_t* count) {
  try {
    auto list = ds::displays().copy_modes(display, true);
    if (!list || count == nullptr) return false;
    std::uint32_t written = 0;
    for (const auto& mode : *list) {
      if (written >= capacity) break;
      if (!mode.usable_for_desktop || mode.width == 0 || mode.height == 0) continue;
      widths[written] = static_cast<std::uint32_t>(mode.width);
      heights[written] = static_cast<std::uint32_t>(mode.height);
      hidpi[written] = mode.pixel_width > mode.width ? 1 : 0;
      ++written;
    }
    *count = written;
    return true;
  } catch (...) {
    return false;
  }
}

extern "C" bool MacGetMode(std::uint32_t display, std::int32_t* width, std::int32_t* height) {
  try {
    auto mode = ds::displays().current_mode(display);
    if (!mode || width == nullptr || height == nullptr) return false;
    *width = static_cast<std::int32_t>(mode->width);
    *height = static_cast<std::int32_t>(mode->height);
    return true;
  } catch (...) {
    return false;
  }
}

extern "C" bool VelmoraMacSetMode(std::uint32_t display, std::uint32_t width, std::uint32_t height) {
  try {
    return set_mode(display, width, height);
  } catch (...) {
    return false;
  }
}

extern "C" std::int32_t VelmoraMacRestoreMode(std::uint32_t display) {
  try {
    return restore_mode(display);
  } catch (...) {
    return 1;
  }
}

extern "C" void VelmoraMacForgetMode(std::uint32_t display) {
  try {
    std::lock_guard lock(memory().mutex);
    memory().saved.erase(display);
  } catch (...) {
  }
}

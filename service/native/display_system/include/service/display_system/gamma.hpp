#pragma once
// Gamma transfer tables of the displays, and the system's restore of every display's own colours.
//
// Threads: any.

#include <cstdint>
#include <optional>

#include "service/display_system/types.hpp"

namespace service::display_system {

inline constexpr int kGammaSuccess = 0;
inline constexpr int kGammaFailure = 1000;

class GammaTables {
 public:
  virtual ~GammaTables() = default;
  // How many samples per channel the display's table holds; 0 when it has no table.
  virtual std::uint32_t capacity(DisplayId display) = 0;
  // The current table, at most `capacity` samples per channel; none when it cannot be read.
  virtual std::optional<GammaTable> read(DisplayId display, std::uint32_t capacity) = 0;
  // kGammaSuccess, or an error code.
  virtual int write(DisplayId display, const GammaTable& table) = 0;
  // Every display back to the colours of its own profile.
  virtual void restore_colorsync_settings() = 0;
};

GammaTables& gamma_tables();

}  // namespace service::display_system

#pragma once
// The window's binding as the rest of the UI reaches it: `platformFFI()` creates the window's PlatformFFI at its
// first use and `bind()` is its ParlaneImpl. One PlatformModel per window (the window's UI instance owns it).

#include <functional>
#include <memory>

#include "velmora/ui/models/platform_ffi.hpp"

namespace velmora::ui::models {

class PlatformModel {
 public:
  // `make_environment` is asked once, at the first use.
  explicit PlatformModel(std::function<PlatformFfiEnvironment()> make_environment)
      : make_environment_(std::move(make_environment)) {}

  PlatformFFI& platformFFI() {
    if (!ffi_) ffi_ = std::make_unique<PlatformFFI>(make_environment_());
    return *ffi_;
  }
  // The window's ParlaneImpl; null until PlatformFFI::init has bound the core.
  bridge::ParlaneImpl* bind() { return platformFFI().ffiBind(); }

 private:
  std::function<PlatformFfiEnvironment()> make_environment_;
  std::unique_ptr<PlatformFFI> ffi_;
};

}  // namespace velmora::ui::models

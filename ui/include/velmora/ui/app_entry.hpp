#pragma once
// The user interface's entry point: the host's engines run it once per window with the window's launch
// arguments. It is the one function the App library exports to the host.

#include <string>
#include <vector>

#include "velmora/platform/ui_engine/engine_view.hpp"

namespace velmora::ui {

__attribute__((visibility("default"))) void app_main(velmora::platform::ui_engine::EngineView& view,
                                                     const std::vector<std::string>& arguments);

}  // namespace velmora::ui

#pragma once
// The window services of a launched window: what its session screens, tab hosts and pages reach of it, answered by
// the window's launcher and its shell.

#include <memory>

#include "velmora/ui/desktop/pages/window_services.hpp"

namespace velmora::ui::main {

class Launcher;

std::unique_ptr<desktop::pages::WindowServices> make_launcher_window_services(Launcher& launcher);

}  // namespace velmora::ui::main

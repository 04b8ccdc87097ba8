#pragma once
// The engine runs each window's UI runtime (its scheduler, messenger and UiInstance), and its interfaces speak the
// runtime's types: within the engine they are runtime::Task, runtime::Value, and so on.

namespace velmora::ui::runtime {}

namespace velmora::platform::ui_engine {
namespace runtime = velmora::ui::runtime;
}  // namespace velmora::platform::ui_engine

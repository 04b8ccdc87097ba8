#pragma once
// Whether the desktop asks applications to reduce motion. On X the desktop's settings manager publishes its settings
// (XSETTINGS: the property "_XSETTINGS_SETTINGS" on the owner of the selection "_XSETTINGS_S<screen>"); animations
// are off when its "Gtk/EnableAnimations" is 0, as every toolkit on the desktop reads it. Without a manager, off X,
// or with a property that cannot be read, motion is not reduced.

#include <optional>
#include <string_view>

namespace velmora::platform::ui_engine {

// "Gtk/EnableAnimations" of an XSETTINGS property value: true when it is a non-zero integer, false for 0; none when
// the setting is absent, is no integer, or the bytes are no well-formed settings list (outside input: every length
// is checked against the bytes).
std::optional<bool> xsettings_enable_animations(std::string_view property);

// Asked of the X server of the application's connection each time (a desktop can change it at any time); false off
// X. UI thread only.
bool system_reduces_motion();

}  // namespace velmora::platform::ui_engine

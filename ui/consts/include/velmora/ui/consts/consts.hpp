#pragma once
// Names shared by the app host and the user interface. Both sides use these constants, never their own copies.

#include <string_view>

namespace velmora::ui::consts {

// The host channel: one name in every window, on each window's own messenger.
inline constexpr std::string_view kHostChannelName = "local.velmora.desktop/host";

// The registrar key under which the host installs the host channel on a window's engine.
inline constexpr std::string_view kHostRegistrarKey = "ParlanePlugin";

// The drop channel: what the host's drop handling of a window reports (files dragged in and dropped) to that
// window's user interface.
inline constexpr std::string_view kDropChannelName = "local.velmora.desktop/drop";

// The product build's bundle identifier (host side) and application name (as the core reports it).
inline constexpr std::string_view kProductBundleIdentifier = "local.velmora.desktop";
inline constexpr std::string_view kProductAppName = "Velmora";

}  // namespace velmora::ui::consts

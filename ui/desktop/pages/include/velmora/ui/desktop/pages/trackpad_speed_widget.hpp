#pragma once
// The trackpad speed control lives with the settings' shared controls; its names stay reachable here for the
// pages that place it.

#include "velmora/ui/common/setting_widgets/trackpad_speed_widget.hpp"

namespace velmora::ui::desktop::pages {

using common::setting_widgets::kTrackpadSpeedDefault;
using common::setting_widgets::kTrackpadSpeedMax;
using common::setting_widgets::kTrackpadSpeedMin;
using common::setting_widgets::parse_whole_number;
using common::setting_widgets::stored_trackpad_speed;
using common::setting_widgets::TrackpadSpeedSpec;
using common::setting_widgets::TrackpadSpeedWidget;

}  // namespace velmora::ui::desktop::pages

#pragma once
// The icons of the peer area's bar: the switch bar's tab icons (a filled clock, a star, a compass, the address-book
// and the device-group glyphs) and the tools' icons. The two account glyphs are drawn here; the others are the
// system's standard glyphs.

#include <QImage>
#include <string_view>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/models/peer_tab_model.hpp"

namespace velmora::ui::desktop::pages {

// The address-book glyph: a bound book with a person on its cover.
QImage address_book_glyph(int size, common::Argb colour);
// The device-group glyph: a screen on its stand with a phone before it.
QImage device_group_glyph(int size, common::Argb colour);

// The icon of a tab of the switch bar.
QImage peer_tab_icon(models::PeerTabIndex tab, int size, common::Argb colour);

// A tool's icon by its standard glyph name, or the account glyphs by "address_book" and "device_group". A name
// with no drawing gives a null image (the tool then shows its text).
QImage peer_tool_icon(std::string_view name, int size, common::Argb colour);

}  // namespace velmora::ui::desktop::pages

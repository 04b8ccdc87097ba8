#pragma once
// A card menu's entry with a glyph at its right end and, for the removal, a red text: Qt's menu items draw their
// icon at the left and take one text colour for all, so these entries are rows of their own inside the menu. The
// action keeps the label as its text and is triggered as any other (a click on the row, or trigger()).

#include <QString>
#include <optional>
#include <string>

#include "velmora/ui/common/theme_data.hpp"

class QMenu;
class QWidgetAction;

namespace velmora::ui::desktop::pages {

// The look of an entry: the glyph's Material name and, when set, the colour of both text and glyph.
struct PeerMenuEntryLook {
  std::string glyph;
  std::optional<common::Argb> colour;
};

// The red of a destructive entry.
inline constexpr common::Argb kPeerMenuRed = 0xFFFF0000;

// Adds the entry to the menu; a click on it triggers the action and closes the menu.
QWidgetAction* add_peer_menu_entry(QMenu* menu, const QString& label, const PeerMenuEntryLook& look);

}  // namespace velmora::ui::desktop::pages

#pragma once
// The product home's "此电脑" overview card: the computer's name with the monitor symbol, one copy button per address
// (the address goes to the clipboard, then the copy notice shows), the pairing line under them and the button that
// opens the readiness checklist. The record is the core's "velmora-this-computer" value.

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "velmora/ui/common/theme_data.hpp"

namespace velmora::ui::desktop::pages {

struct ThisComputer {
  std::string name;  // "此电脑" when the record has none
  std::vector<std::string> addresses;
  // A text that is no JSON object gives the defaults; non-text addresses are left out.
  static ThisComputer parse(const std::string& text);
};

// VelmoraComputerOverview in a VelmoraPanel with 24 of inset. With `onChecklist` the card ends in the outlined
// action "查看准备清单" (checklist symbol; 12 above it, 8 below), and `fill` puts a space that takes the height left
// over above it (so that it lines up with the action of a card beside it). The space is named "overviewFill".
QWidget* make_computer_overview(const common::ThemeData& theme, const ThisComputer& computer,
                                std::function<void(const std::string&)> onCopy, std::function<void()> onChecklist,
                                bool fill, QWidget* parent = nullptr);
// Without the checklist action (screens that have no checklist to open).
QWidget* make_computer_overview(const common::ThemeData& theme, const ThisComputer& computer,
                                std::function<void(const std::string&)> onCopy, QWidget* parent = nullptr);

// showVelmoraCopyNotice: removes the notice shown in `window` and floats a new one, 220 wide, for 1600 ms: the
// check-circle symbol in the primary colour and "IP 地址已复制".
QWidget* show_copy_notice(QWidget* window, const common::ThemeData& theme);
inline constexpr int kCopyNoticeMs = 1600;

}  // namespace velmora::ui::desktop::pages

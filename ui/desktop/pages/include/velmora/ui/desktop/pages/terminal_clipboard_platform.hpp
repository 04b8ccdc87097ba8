#pragma once
// Puts a terminal's clipboard text on this computer's CLIPBOARD selection as plain text.

#include <functional>
#include <string>

namespace velmora::ui::desktop::pages {

// True when the clipboard holds the text afterwards; otherwise logs "[Terminal] Failed to write clipboard: " and
// the reason, and answers false.
bool writeTerminalClipboardPlatform(const std::string& text, const std::function<void(const std::string&)>& log);

}  // namespace velmora::ui::desktop::pages

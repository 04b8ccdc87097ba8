#pragma once
// The stored choices for print jobs that arrive from a remote computer: what to do with an incoming job
// ("printer-incomming-job-action": "dismiss", the empty text for the default printer, or "selected"), this
// computer's printers, and the selected printer ("printer-selected-name").

#include <string>
#include <vector>

namespace velmora::ui::bridge {
class ParlaneImpl;
}

namespace velmora::ui::common {

struct PrinterOptions {
  std::string action;
  std::vector<std::string> printerNames;
  std::string printerName;

  // Reads the stored choices. A "selected" action whose printer is gone falls back to the default printer and the
  // first printer (both stored again).
  static PrinterOptions load(bridge::ParlaneImpl& core, const std::string& appName);
};

}  // namespace velmora::ui::common

#include "velmora/ui/common/printer_options.hpp"

#include <algorithm>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {

PrinterOptions PrinterOptions::load(bridge::ParlaneImpl& core, const std::string& appName) {
  PrinterOptions options;
  options.action = core.mainGetLocalOption("printer-incomming-job-action").value_or("");
  if (options.action != "dismiss" && options.action != "selected") options.action.clear();
  options.printerNames = parse_printer_names(core.mainGetPrinterNames().value_or(""), appName, {});
  options.printerName = core.mainGetLocalOption("printer-selected-name").value_or("");
  const bool known = std::find(options.printerNames.begin(), options.printerNames.end(), options.printerName) !=
                     options.printerNames.end();
  if (!known && options.action == "selected") {
    options.action.clear();
    options.printerName = options.printerNames.empty() ? std::string() : options.printerNames.front();
    runtime::start_detached([](bridge::ParlaneImpl* c, std::string name) -> runtime::Task<void> {
      (void)co_await c->mainSetLocalOption("printer-incomming-job-action", "");
      (void)co_await c->mainSetLocalOption("printer-selected-name", name);
    }(&core, options.printerName));
  }
  return options;
}

}  // namespace velmora::ui::common

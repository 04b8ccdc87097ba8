#pragma once
// What the shared dialogs of a window use around them: translation, the product switch, the browser, the debug
// log, the window's toasts, its binding to the core and its tab closer. One per window, made by the window's
// launcher; the session model and the screens pass it to every dialog function they call.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::bridge {
class ParlaneImpl;
}

namespace velmora::ui::common {

class ToastLayer;

// One HTTP exchange of the account code: the status and body of the answer, or the transport failure's text.
struct HttpResponse {
  int status = 0;
  std::string body;
};
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;


struct DialogEnvironment {
  runtime::Scheduler* scheduler = nullptr;
  // The core's translation of a key (the key itself while the window is not bound).
  std::function<std::string(const std::string&)> translate = [](const std::string& key) { return key; };
  // True when the app is the product (appName equals "Velmora").
  std::function<bool()> isProduct = [] { return false; };
  // Opens a link in the system browser.
  std::function<void(const std::string&)> openUrl;
  // Debug log lines.
  std::function<void(const std::string&)> log;
  // The window's toast layer; null when the window has no overlay for toasts (a toast then shows nothing).
  ToastLayer* toasts = nullptr;
  // The window's binding to the core; null while unbound.
  std::function<bridge::ParlaneImpl*()> core = [] { return nullptr; };
  // closeConnection: closes the tab of `id` (the selected tab without one) through the window's tab controller; the
  // failure text when the window has none (the window's tab controller brings it; tests give their own).
  std::function<velmora::Result<void, std::string>(std::optional<std::string> id)> closeTab;
  // True in a port-forward window (OK of a message box then leaves the connection open).
  std::function<bool()> isPortForwardWindow = [] { return false; };
  // The system clipboard's plain text (none when empty) and writing it.
  std::function<std::optional<std::string>()> clipboardText;
  std::function<void(const std::string&)> setClipboardText;
  // The account code's HTTP service (PUT with headers and a text body); none while the account code has none.
  std::function<runtime::Task<velmora::Result<HttpResponse, std::string>>(std::string method, std::string url,
                                                                          std::string body, HttpHeaders headers)>
      http;
  // The local option "access_token" (the account server's bearer token).
  std::function<std::string()> accessToken = [] { return std::string(); };

  std::string tr(const std::string& key) const { return translate ? translate(key) : key; }
  void debug(const std::string& line) const {
    if (log) log(line);
  }
};

}  // namespace velmora::ui::common

#pragma once
// A terminal window's one clipboard notice, as the window drives it: a blocked write is recorded and shown, the
// positive button writes the text (and, when the notice asked for a lasting decision, stores "Y"), the negative one
// stores "N" or just dismisses, closing a tab closes the notice of its request. The window draws the notice and
// gives `show` and `dismiss`; the dismissed notice reports back through noticeClosed(). UI thread only.

#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/models/terminal_clipboard.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

class TerminalClipboardNotice {
 public:
  struct Hooks {
    // Whether the request's tab still exists and its connection may still write the clipboard.
    std::function<bool(const TerminalClipboardSource&)> canWrite;
    std::function<bool(const std::string& text)> writeClipboard;
    // Shows the notice for coordinator.current() (its buttons follow coordinator.actionsEnabled()).
    std::function<void()> show;
    // Takes the shown notice away; the window then calls noticeClosed().
    std::function<void()> dismiss;
  };
  TerminalClipboardNotice(SessionContext& context, Hooks hooks);
  TerminalClipboardNotice(const TerminalClipboardNotice&) = delete;
  TerminalClipboardNotice& operator=(const TerminalClipboardNotice&) = delete;

  TerminalClipboardNoticeCoordinator coordinator;

  void handleBlocked(const TerminalClipboardSource& source, std::string text);
  void handleSucceeded(const TerminalClipboardSource& source);
  // "Enable" / "Copy to clipboard".
  runtime::Task<void> positiveAction();
  // "Decline" / "Dismiss".
  runtime::Task<void> negativeAction();
  void close();
  void closeForTab(const std::string& tabKey);
  void noticeClosed();

 private:
  std::string option() const;
  void log(const std::string& line) const { context_.debug("[TerminalTabPage] " + line); }
  SessionContext& context_;
  Hooks hooks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models

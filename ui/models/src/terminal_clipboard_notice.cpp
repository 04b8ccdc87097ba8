#include "velmora/ui/models/terminal_clipboard_notice.hpp"

namespace velmora::ui::models {

TerminalClipboardNotice::TerminalClipboardNotice(SessionContext& context, Hooks hooks)
    : context_(context), hooks_(std::move(hooks)) {}

std::string TerminalClipboardNotice::option() const {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return "N";
  auto read = core->mainGetLocalOption(std::string(kTerminalClipboardOption));
  // Unreadable counts as refused: recordBlocked then records nothing.
  return read ? *read : std::string("N");
}

void TerminalClipboardNotice::handleBlocked(const TerminalClipboardSource& source, std::string text) {
  auto shown = coordinator.recordBlocked(hooks_.canWrite, option(), source, std::move(text));
  if (shown && hooks_.show) hooks_.show();
}

void TerminalClipboardNotice::handleSucceeded(const TerminalClipboardSource& source) {
  if (coordinator.currentForSource(source)) close();
}

runtime::Task<void> TerminalClipboardNotice::positiveAction() {
  auto request = coordinator.claimCurrentAction();
  if (!request) co_return;
  const std::weak_ptr<bool> alive = alive_;
  const bool canWrite = hooks_.canWrite && hooks_.canWrite(request->source);
  bool written = completeTerminalClipboardWrite(canWrite, request->text, hooks_.writeClipboard, nullptr);
  if (written && request->askForPermission) {
    // The text is on the clipboard whatever happens to the decision; a decision not stored leaves the notice.
    bridge::ParlaneImpl* core = context_.core();
    bridge::CoreResult<void> stored = velmora::err(bridge::CoreCallError{});
    if (core != nullptr) {
      // Named first: g++ 12 destroys temporaries of a co_await expression twice.
      const std::string key(kTerminalClipboardOption), value("Y");
      stored = co_await core->mainSetLocalOption(key, value);
    }
    if (alive.expired()) co_return;
    if (!stored) {
      log("Failed to complete terminal clipboard write: " + stored.error().message);
      written = false;
    }
  }
  coordinator.releaseAction();
  if (written) close();
}

runtime::Task<void> TerminalClipboardNotice::negativeAction() {
  auto request = coordinator.claimCurrentAction();
  if (!request) co_return;
  if (!request->askForPermission) {
    coordinator.releaseAction();
    close();
    co_return;
  }
  const std::weak_ptr<bool> alive = alive_;
  bridge::ParlaneImpl* core = context_.core();
  bridge::CoreResult<void> stored = velmora::err(bridge::CoreCallError{});
  if (core != nullptr) {
    const std::string key(kTerminalClipboardOption), value("N");
    stored = co_await core->mainSetLocalOption(key, value);
  }
  if (alive.expired()) co_return;
  coordinator.releaseAction();
  if (!stored) {
    log("Failed to save terminal clipboard permission: " + stored.error().message);
    co_return;
  }
  close();
}

void TerminalClipboardNotice::close() {
  if (!coordinator.beginClose()) return;
  if (hooks_.dismiss) {
    hooks_.dismiss();
    return;
  }
  log("Clipboard notice controller is missing");
  coordinator.clear();
}

void TerminalClipboardNotice::closeForTab(const std::string& tabKey) {
  if (coordinator.current() && coordinator.current()->source.tabKey == tabKey) close();
}

void TerminalClipboardNotice::noticeClosed() { coordinator.clear(); }

}  // namespace velmora::ui::models

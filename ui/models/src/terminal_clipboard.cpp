#include "velmora/ui/models/terminal_clipboard.hpp"

#include "velmora/base/base64.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::ui::models {

TerminalClipboardWritePermission terminalClipboardWritePermission(std::string_view option, bool canPrompt,
                                                                  bool clipboardPermitted) {
  if (!clipboardPermitted) return TerminalClipboardWritePermission::denied;
  if (option == "Y") return TerminalClipboardWritePermission::allowed;
  if (option.empty() && canPrompt) return TerminalClipboardWritePermission::unconfigured;
  return TerminalClipboardWritePermission::denied;
}

bool canHandleTerminalClipboardWriteRequest(bool canConfigure, std::string_view option) {
  return canConfigure || option == "Y";
}

DecodedClipboardPayload decodeClipboardPayload(std::string_view data) {
  // The length is checked before decoding, so a huge payload costs no allocation.
  if (data.size() > kMaxClipboardPayloadChars) return {std::nullopt, ClipboardPayloadError::oversized};
  auto bytes = base64_decode(data);
  if (!bytes) return {std::nullopt, ClipboardPayloadError::malformed};
  if (bytes->size() > kMaxClipboardPayloadBytes) return {std::nullopt, ClipboardPayloadError::oversized};
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return {std::nullopt, ClipboardPayloadError::malformed};
  return {std::move(text), ClipboardPayloadError::malformed};
}

void TerminalClipboardRules::log(const std::string& line) const {
  if (callbacks_.log) callbacks_.log("[ParlaneTerminal] " + line);
}

void TerminalClipboardRules::handlePrivateOsc(std::string_view code, const std::vector<std::string>& arguments) {
  if (code != "52") return;
  if (arguments.size() != 2) {
    log("Rejected malformed OSC 52 command");
    return;
  }
  const std::string& selection = arguments[0];
  const std::string& data = arguments[1];
  for (char c : selection) {
    const bool known = c == 'c' || c == 'p' || c == 'q' || c == 's' || (c >= '0' && c <= '7');
    if (!known) {
      log("Rejected malformed OSC 52 command");
      return;
    }
  }
  // Reading the clipboard back would hand local text to the remote program.
  if (data == "?") {
    log("Rejected OSC 52 clipboard query");
    return;
  }
  const auto permission =
      callbacks_.permission ? callbacks_.permission() : TerminalClipboardWritePermission::denied;
  if (permission == TerminalClipboardWritePermission::denied) {
    log("Rejected unauthorized OSC 52 write");
    return;
  }
  if (!selection.empty()) {
    if (selection.find('c') == std::string::npos) {
      log("Ignored unsupported OSC 52 selection");
      return;
    }
    if (selection.find_first_not_of('c') != std::string::npos) log("Ignored unsupported OSC 52 selections");
  }
  auto decoded = decodeClipboardPayload(data);
  if (!decoded.text) {
    log(decoded.error == ClipboardPayloadError::oversized ? "Rejected oversized OSC 52 payload"
                                                          : "Rejected malformed OSC 52 payload");
    return;
  }
  if (permission == TerminalClipboardWritePermission::unconfigured) {
    log("Blocked OSC 52 write pending consent");
    if (callbacks_.onBlocked) callbacks_.onBlocked(*decoded.text);
    return;
  }
  if (callbacks_.writeClipboard && callbacks_.writeClipboard(*decoded.text)) {
    if (callbacks_.onSucceeded) callbacks_.onSucceeded(*decoded.text);
    return;
  }
  log("OSC 52 clipboard write requires interaction");
  if (callbacks_.onBlocked) callbacks_.onBlocked(*decoded.text);
}

std::optional<TerminalClipboardNoticeRequest> TerminalClipboardNoticeCoordinator::recordBlocked(
    const std::function<bool(const TerminalClipboardSource&)>& canWrite, std::string_view option,
    const TerminalClipboardSource& source, std::string text) {
  if (!canWrite || !canWrite(source)) return std::nullopt;
  if (!option.empty() && option != "Y") return std::nullopt;
  if (visible_ && busy_) return std::nullopt;
  const bool ask = visible_ ? (current_ ? current_->askForPermission : option.empty()) : option.empty();
  current_ = TerminalClipboardNoticeRequest{source, std::move(text), ask};
  if (visible_) return std::nullopt;
  visible_ = true;
  return current_;
}

std::optional<TerminalClipboardNoticeRequest> TerminalClipboardNoticeCoordinator::claimCurrentAction() {
  if (!visible_ || busy_ || !current_) return std::nullopt;
  busy_ = true;
  changed();
  return current_;
}

void TerminalClipboardNoticeCoordinator::releaseAction() {
  if (!busy_) return;
  busy_ = false;
  changed();
}

bool TerminalClipboardNoticeCoordinator::beginClose() {
  if (!visible_) return false;
  busy_ = true;
  changed();
  return true;
}

std::optional<TerminalClipboardNoticeRequest> TerminalClipboardNoticeCoordinator::currentForSource(
    const TerminalClipboardSource& source) const {
  if (current_ && current_->source == source) return current_;
  return std::nullopt;
}

void TerminalClipboardNoticeCoordinator::clear() {
  current_.reset();
  visible_ = false;
  busy_ = false;
}

bool completeTerminalClipboardWrite(bool canWrite, const std::string& text,
                                    const std::function<bool(const std::string&)>& writeClipboard,
                                    const std::function<void()>& onWritten) {
  if (!canWrite || !writeClipboard || !writeClipboard(text)) return false;
  if (onWritten) onWritten();
  return true;
}

}  // namespace velmora::ui::models

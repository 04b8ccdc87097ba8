#pragma once
// What a remote terminal program may do to the local clipboard with OSC 52: it may ask to write the clipboard (never
// the primary or other selections, never to read it back), the user decides once for every later request through
// the local option "allow-terminal-clipboard-write" ("Y" allows, "N" refuses, empty: not decided yet), and while
// undecided a terminal window shows one notice that acts on the newest request.
//
// The payload is outside input: it is checked for its form, bounded at 16 MiB of decoded text and must be strict
// UTF-8 before anything reaches the clipboard or the notice.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::ui::models {

inline constexpr std::string_view kTerminalClipboardOption = "allow-terminal-clipboard-write";

enum class TerminalClipboardWritePermission { denied, unconfigured, allowed };

// The permission of one request: refused when the session's clipboard permission is off or the user refused, asked
// for when undecided and the tab can ask, allowed when the user allowed.
TerminalClipboardWritePermission terminalClipboardWritePermission(std::string_view option, bool canPrompt,
                                                                  bool clipboardPermitted);
// Whether a window can handle write requests at all: it can ask the user, or the user allowed them already.
bool canHandleTerminalClipboardWriteRequest(bool canConfigure, std::string_view option);

// The most text one request may put on the clipboard, and the longest Base64 text that can still decode to it.
inline constexpr std::size_t kMaxClipboardPayloadBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxClipboardPayloadChars = 22369624;

enum class ClipboardPayloadError { oversized, malformed };
struct DecodedClipboardPayload {
  std::optional<std::string> text;      // the UTF-8 text, when the payload decodes
  ClipboardPayloadError error = ClipboardPayloadError::malformed;  // why not, otherwise
};
// Standard Base64 of strict UTF-8 text, at most kMaxClipboardPayloadBytes of it.
DecodedClipboardPayload decodeClipboardPayload(std::string_view data);

// The OSC 52 rules of one terminal: given its permission and clipboard callbacks at construction, it takes the
// emulator's private OSC sequences (code and the arguments between ";") and writes the clipboard, hands the text to
// the window for consent, or refuses with a log line only (the remote program is never answered).
class TerminalClipboardRules {
 public:
  struct Callbacks {
    std::function<TerminalClipboardWritePermission()> permission;
    // Puts the text on the local clipboard as plain text; false when that failed.
    std::function<bool(const std::string& text)> writeClipboard;
    // A write needs the user's consent, or failed.
    std::function<void(const std::string& text)> onBlocked;
    // A write reached the clipboard.
    std::function<void(const std::string& text)> onSucceeded;
    std::function<void(const std::string& line)> log;
  };
  explicit TerminalClipboardRules(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

  void handlePrivateOsc(std::string_view code, const std::vector<std::string>& arguments);

 private:
  void log(const std::string& line) const;
  Callbacks callbacks_;
};

// The tab a clipboard request came from.
struct TerminalClipboardSource {
  std::string peerId;
  std::string tabKey;
  int32_t terminalId = 0;
  bool operator==(const TerminalClipboardSource&) const = default;
};

struct TerminalClipboardNoticeRequest {
  TerminalClipboardSource source;
  std::string text;
  // The notice asks for a lasting decision ("Enable" / "Decline") instead of a one-time copy ("Copy to clipboard" /
  // "Dismiss").
  bool askForPermission = false;
};

// The state of a terminal window's one clipboard notice. Its `busy` flag serialises the notice's actions: a second
// press while an action runs claims nothing, and requests arriving meanwhile are dropped. UI thread only.
class TerminalClipboardNoticeCoordinator {
 public:
  const std::optional<TerminalClipboardNoticeRequest>& current() const { return current_; }
  bool visible() const { return visible_; }
  bool busy() const { return busy_; }
  // Told whenever `busy` changes (the notice rebuilds its buttons).
  std::function<void()> onChanged;

  // Records a blocked request as the current one (the newest wins); returns it when the caller has to show the
  // notice, none when the notice is shown already, the request cannot be written, or the notice is busy.
  std::optional<TerminalClipboardNoticeRequest> recordBlocked(
      const std::function<bool(const TerminalClipboardSource&)>& canWrite, std::string_view option,
      const TerminalClipboardSource& source, std::string text);
  std::optional<TerminalClipboardNoticeRequest> claimCurrentAction();
  void releaseAction();
  // Marks the notice as closing; false when none is shown.
  bool beginClose();
  std::optional<TerminalClipboardNoticeRequest> currentForSource(const TerminalClipboardSource& source) const;
  void clear();
  // Whether the notice's buttons act now.
  bool actionsEnabled() const { return visible_ && !busy_ && current_.has_value(); }

 private:
  void changed() const {
    if (onChanged) onChanged();
  }
  std::optional<TerminalClipboardNoticeRequest> current_;
  bool visible_ = false;
  bool busy_ = false;
};

// The notice's positive action: writes the text when the request may still be written, and after a successful
// write runs `onWritten` (given when the user's lasting decision is to be stored). False when nothing was written.
bool completeTerminalClipboardWrite(bool canWrite, const std::string& text,
                                    const std::function<bool(const std::string&)>& writeClipboard,
                                    const std::function<void()>& onWritten);

}  // namespace velmora::ui::models

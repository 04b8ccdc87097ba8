#pragma once
// One remote terminal of a terminal session: it opens the terminal with the view's size, sends what the user types
// (held back, in order, until the terminal is open), resizes it with the view, closes it, and turns the session's
// "terminal_response" events for its own terminal id into output for the terminal view. Registered with its
// session object, which routes the events to it and disposes it when the session closes.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/terminal_clipboard.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

// The terminal id of a "terminal_response" event: an integer, or a text holding one; none otherwise.
std::optional<int32_t> getTerminalIdFromEvt(const Json& event);
// The output bytes of a "data" answer: Base64 text or a list of byte values; none when neither decodes.
std::optional<std::string> decodeTerminalData(const Json& data);
// The input a paste sends: the text as it is, or in bracketed-paste mode between the start and end markers with
// every end marker of the text taken out (also one that taking out another one forms), so that pasted text can
// never end the paste early and have the shell run what follows as typed commands.
std::string pasteInput(std::string_view text, bool bracketedPaste);

// What the terminal reaches of the view and the window around it; every member may be left empty.
struct TerminalViewHooks {
  // Output for the terminal view, as the remote program wrote it (UTF-8, malformed sequences left as they came).
  std::function<void(std::string_view bytes)> write;
  // The core keeps these terminals of the peer: the terminal window opens a tab for each it has not opened yet.
  std::function<void(const std::vector<int32_t>& terminalIds)> openPersistentSessions;
  // A remote program's clipboard write: puts the text on the local clipboard (false when that failed); the window
  // is told of a write that needs the user's consent (left empty when the window cannot ask) and of one that
  // reached the clipboard.
  std::function<bool(const std::string& text)> writeClipboard;
  std::function<void(const std::string& text)> clipboardWriteBlocked;
  std::function<void(const std::string& text)> clipboardWriteSucceeded;
};

enum class TerminalState { closed, opening, open };

class TerminalModel final : public TerminalSink, public std::enable_shared_from_this<TerminalModel> {
 public:
  static constexpr std::chrono::milliseconds kOpenTimeout{5000};
  static constexpr std::chrono::milliseconds kCloseTimeout{3000};
  static constexpr uint32_t kDefaultRows = 24;
  static constexpr uint32_t kDefaultCols = 80;

  // A terminal of `session`, registered with it so that its answers reach it.
  static std::shared_ptr<TerminalModel> create(FFI& session, int32_t terminalId);
  TerminalModel(SessionContext& context, std::weak_ptr<FFI> session, int32_t terminalId);
  TerminalModel(const TerminalModel&) = delete;
  TerminalModel& operator=(const TerminalModel&) = delete;

  TerminalViewHooks hooks;

  int32_t terminalId() const { return terminal_id_; }
  const runtime::Observable<TerminalState>& state() const { return state_; }
  [[nodiscard]] runtime::Subscription listenState(std::function<void(const TerminalState&)> listener) {
    return state_.listen(std::move(listener));
  }
  // The shell's exit code once the remote side reported the terminal closed.
  const std::optional<int>& exitCode() const { return exit_code_; }
  // The last "error" answer's message.
  const std::optional<std::string>& lastError() const { return last_error_; }

  // The view's size in character cells and pixels; sent to the core while the terminal is open and every value is
  // at least 1 (the first one is the size the terminal opens with).
  void setViewSize(uint32_t rows, uint32_t cols, int pixelWidth, int pixelHeight);
  // Opens the terminal (again when forced, else only when it is not open or opening). The answer is the
  // "opened" event; a call that does not complete in time shows the timeout in the terminal.
  runtime::Task<void> openTerminal(bool force);
  // Keyboard or paste input, sent in order; held back until the terminal is open, up to kMaxHeldInput bytes (what
  // comes beyond is dropped and logged).
  static constexpr std::size_t kMaxHeldInput = 1 << 20;
  // The other terminals one "opened" answer may bring back as tabs (each once).
  static constexpr std::size_t kMaxRestoredTabs = 100;
  void sendInput(std::string data);
  // A paste: the text goes as input, in bracketed-paste mode between the markers and unable to end the paste.
  void sendPaste(std::string_view text, bool bracketedPaste) { sendInput(pasteInput(text, bracketedPaste)); }
  // A private OSC sequence the emulator took out of the output (its code and the arguments between ";"): OSC 52
  // requests write the clipboard by the user's decision, the others are ignored.
  void handlePrivateOsc(std::string_view code, const std::vector<std::string>& arguments);
  // Whether a clipboard write of the remote program may go ahead: the session's clipboard permission (absent counts
  // as given) and the local option, asking when the window can.
  TerminalClipboardWritePermission clipboardWritePermission() const;
  // What the terminal view answers by itself (cursor reports and the like): sent as input, except while a
  // replayed output is being written, whose questions were answered when it was first shown.
  void sendViewReply(std::string data);
  // Closes an open terminal; it counts as closed afterwards whatever the core answered.
  runtime::Task<void> closeTerminal();

  void handleTerminalResponse(const Json& event);

  // TerminalSink
  void handleEvent(const Json& event) override { handleTerminalResponse(event); }
  void openTerminal() override;
  void dispose() override;

 private:
  void onOpened(const Json& event);
  void onData(const Json& event);
  void write(std::string_view bytes);
  void log(const std::string& line) const { context_.debug("[Terminal " + std::to_string(terminal_id_) + "] " + line); }
  // Sends the queued input one piece after the other, so that the pieces reach the core in typing order.
  runtime::Task<void> pumpInput();

  SessionContext& context_;
  std::weak_ptr<FFI> session_;
  int32_t terminal_id_;
  runtime::Observable<TerminalState> state_{TerminalState::closed};
  uint32_t rows_ = 0, cols_ = 0;
  int pixel_width_ = 0, pixel_height_ = 0;
  uint32_t opened_rows_ = 0, opened_cols_ = 0;  // the size the last open carried
  std::deque<std::string> input_;
  std::size_t input_bytes_ = 0;  // held in input_
  bool pumping_ = false;
  bool next_data_replayed_ = false;
  bool writing_replay_ = false;
  bool disposed_ = false;
  uint64_t open_attempt_ = 0;
  std::optional<int> exit_code_;
  std::optional<std::string> last_error_;
};

}  // namespace velmora::ui::models

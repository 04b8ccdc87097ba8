#pragma once
// The chat of a session window, and of the connection manager: the messages of each chat (the session's own chat is
// the client-mode chat, id -1; the connection manager keeps one per connected client), the chat that is shown,
// and the state of a voice call with the peer. Messages from the peer arrive through the session events
// "chat_client_mode" and "chat_server_mode"; the voice-call events set the call's status. A message for a tab that
// is not the selected one counts as unread for its peer; a minimised window is brought to the front instead.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

class FFI;

enum class VoiceCallStatus { notStarted, waitingForResponse, connected, incoming };

struct ChatMessage {
  int32_t connId = 0;     // the chat it belongs to
  bool outgoing = false;  // typed here (true) or received from the other side (false)
  std::string text;
  runtime::TimePoint at{};
  // The local wall clock when the message was made or received, in ms since the epoch (for its day and time).
  int64_t createdMs = 0;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// One conversation as a list of conversations shows it: its peer (the session's for its own chat; empty for a
// connection whose peer is not known yet), whether it is the session's own (outgoing) one, and the connection id
// that reads it now (its newest).
struct ChatConversation {
  std::string peerId;
  bool outgoing = false;
  int32_t connId = 0;
  friend bool operator==(const ChatConversation&, const ChatConversation&) = default;
};

// What the chat reaches of the window around it; every member may be left empty (then that step does nothing and
// the message counts as shown).
struct ChatWindowHooks {
  // The tab of `peerId` is the window's selected one.
  std::function<bool(const std::string& peerId)> isTabSelected;
  std::function<bool()> isWindowMinimized;
  // Brings the window to the front and selects the tab of `peerId`.
  std::function<void(const std::string& peerId)> showTab;
  // Gives the chat's input line the keyboard focus (after a message was sent).
  std::function<void()> focusInput;
  // The connection manager: whether the chat's input line has the keyboard focus, and opening (true) or closing the
  // side page beside the cards (the window widens to 700 or narrows to 300).
  std::function<bool()> isInputFocused;
  std::function<void(bool open)> showCMSidePage;
};

// A chat keeps its newest messages up to this many: the other side could otherwise grow it without bound.
inline constexpr std::size_t kChatMessagesKept = 5000;

class ChatModel {
 public:
  static constexpr int32_t kClientModeId = -1;  // the session's own chat

  // The connection manager's chat is the global session object's (a session that is never started).
  ChatModel(SessionContext& context, std::weak_ptr<FFI> session);
  ChatModel(const ChatModel&) = delete;
  ChatModel& operator=(const ChatModel&) = delete;

  ChatWindowHooks hooks;
  // The local wall clock in ms since the epoch that stamps each message (the system's when empty).
  std::function<int64_t()> wallClockMs;

  // A client's conversation belongs to its peer: once told that `connId` is a connection of `peerId`, that id
  // reads and adds to the peer's conversation, so a peer that reconnects under a new id goes on with the same one.
  // A current chat of the same peer (or the connection manager's first, before any client) moves to the new id.
  void updateConnIdOfKey(const std::string& peerId, int32_t connId);

  // Every conversation that has messages or a known peer, in the order of their keys (one row per peer, however
  // often it reconnected).
  std::vector<ChatConversation> conversations() const;

  // The messages of a chat, oldest first (empty for a chat that has none).
  const std::vector<ChatMessage>& messages(int32_t connId) const;
  // How many messages the chat ever received or sent (also those no longer kept): a view that showed N of them
  // appends the last (appended - N) and drops from its front what the chat no longer keeps.
  uint64_t appended(int32_t connId) const;
  int32_t currentId() const { return current_id_; }
  void changeCurrentId(int32_t connId);
  // Whether the chat panel is open (the panel sets it; a message received while it is closed opens nothing).
  bool isShowing() const { return showing_; }
  void setShowing(bool showing);
  // The connection manager shows the side page (chat or file log) beside the selected client's tab; what arrives for
  // that client then counts as seen.
  bool isShowCMSidePage = false;
  // Set by the connection manager's window: messages of its clients open the side page and count as unread there.
  bool inConnectionManager = false;
  // Opens or closes the side page; opening clears the selected client's unread count and focuses the input.
  void toggleCMSidePage();
  // Makes the client's chat current, then toggles the side page (the header's chat button).
  void toggleCMChatPage(int32_t connId);

  // A message from the other side: "chat_client_mode" passes kClientModeId, "chat_server_mode" the connection id.
  void receive(int32_t connId, std::string text);
  // Trims the text and ignores it when empty; adds it to the current chat and sends it: to the session's peer
  // (session_send_chat) in the client-mode chat of a session, else to the current client (cm_send_chat).
  void send(std::string text);
  // Back to the session's own chat (a new remote-desktop start).
  void resetClientMode();
  // The session closes: the messages stay readable, the call ends on this side.
  void close();

  // Voice call with the peer of the session.
  const runtime::Observable<VoiceCallStatus>& voiceCallStatus() const { return voice_call_status_; }
  void setVoiceCallStatus(VoiceCallStatus status) { voice_call_status_.set(status); }
  void onVoiceCallWaiting();
  void onVoiceCallStarted();
  // "reason" of "on_voice_call_closed": the microphone reasons become a hint next to the microphone control.
  void onVoiceCallClosed(const std::string& reason);
  void onVoiceCallIncoming();
  void requestVoiceCall();
  void closeVoiceCall();
  // The translated hint for the last microphone failure of a call, or none.
  const std::optional<std::string>& microphoneHint() const { return microphone_hint_; }

  // Where the floating chat window was last moved to (its top-left corner in the page); none until it moved.
  struct WindowPosition {
    double x = 0, y = 0;
    friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
  };
  const std::optional<WindowPosition>& chatWindowPosition() const { return chat_window_position_; }
  // Remembers the position and tells the listeners.
  void setChatWindowPosition(WindowPosition position);

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

 private:
  void notifyListeners();
  void countUnread(int32_t connId);
  void receiveFromClient(int32_t connId, std::string text);
  void append(int32_t connId, ChatMessage message);
  // Which conversation a connection id reads: the session's own for kClientModeId, its peer's once known, else
  // one of its own.
  struct ConversationKey {
    std::string peer;
    bool out = false;
    int32_t unknownConn = 0;
    auto operator<=>(const ConversationKey&) const = default;
  };
  ConversationKey keyOf(int32_t connId) const;
  bool toggling_side_page_ = false;
  runtime::ScopedTimer focus_timer_;

  SessionContext& context_;
  std::weak_ptr<FFI> session_;
  std::map<ConversationKey, std::vector<ChatMessage>> messages_;
  std::map<ConversationKey, uint64_t> appended_;
  std::map<int32_t, ConversationKey> conn_keys_;
  // The newest connection id of each peer's conversation.
  std::map<ConversationKey, int32_t> key_conns_;
  int32_t current_id_ = kClientModeId;
  bool showing_ = false;
  runtime::Observable<VoiceCallStatus> voice_call_status_{VoiceCallStatus::notStarted};
  std::optional<std::string> microphone_hint_;
  std::optional<WindowPosition> chat_window_position_;
  runtime::Observable<uint64_t> changes_{0};
};

}  // namespace velmora::ui::models

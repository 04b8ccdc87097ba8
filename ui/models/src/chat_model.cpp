#include "velmora/ui/models/chat_model.hpp"

#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/base/trim.hpp"

#include <chrono>

namespace velmora::ui::models {

namespace {

bool is_microphone_reason(const std::string& reason) {
  return reason == "microphone_request_failed" || reason == "microphone_request_declined" ||
         reason == "microphone_input_unavailable";
}

const std::vector<ChatMessage> kNoMessages;

}  // namespace

ChatModel::ChatModel(SessionContext& context, std::weak_ptr<FFI> session)
    : context_(context), session_(std::move(session)) {}

runtime::Subscription ChatModel::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

void ChatModel::notifyListeners() {
  changes_.update([](uint64_t& n) { ++n; });
}

ChatModel::ConversationKey ChatModel::keyOf(int32_t connId) const {
  if (connId == kClientModeId) return ConversationKey{"", true, 0};
  auto known = conn_keys_.find(connId);
  if (known != conn_keys_.end()) return known->second;
  return ConversationKey{"", false, connId};
}

void ChatModel::updateConnIdOfKey(const std::string& peerId, int32_t connId) {
  if (connId == kClientModeId) return;
  const ConversationKey key{peerId, false, 0};
  conn_keys_[connId] = key;
  key_conns_[key] = connId;
  const bool same_peer = current_id_ != kClientModeId && keyOf(current_id_) == key;
  if (same_peer || (current_id_ == kClientModeId && inConnectionManager)) current_id_ = connId;
  notifyListeners();
}

std::vector<ChatConversation> ChatModel::conversations() const {
  std::map<ConversationKey, int32_t> listed = key_conns_;
  for (const auto& [key, chat] : messages_) {
    if (listed.count(key) != 0) continue;
    listed[key] = key.out ? kClientModeId : key.unknownConn;
  }
  std::vector<ChatConversation> out;
  out.reserve(listed.size());
  const auto session = session_.lock();
  for (const auto& [key, connId] : listed) {
    // The session's own chat is with the session's peer.
    const std::string peer = key.out && session ? session->id() : key.peer;
    out.push_back(ChatConversation{peer, key.out, connId});
  }
  return out;
}

const std::vector<ChatMessage>& ChatModel::messages(int32_t connId) const {
  auto found = messages_.find(keyOf(connId));
  return found == messages_.end() ? kNoMessages : found->second;
}

void ChatModel::changeCurrentId(int32_t connId) {
  if (connId == current_id_) return;
  current_id_ = connId;
  notifyListeners();
}

void ChatModel::setShowing(bool showing) {
  if (showing == showing_) return;
  showing_ = showing;
  notifyListeners();
}

void ChatModel::setChatWindowPosition(WindowPosition position) {
  chat_window_position_ = position;
  notifyListeners();
}

uint64_t ChatModel::appended(int32_t connId) const {
  auto found = appended_.find(keyOf(connId));
  return found == appended_.end() ? 0 : found->second;
}

void ChatModel::append(int32_t connId, ChatMessage message) {
  message.createdMs = wallClockMs ? wallClockMs()
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
  const ConversationKey key = keyOf(connId);
  ++appended_[key];
  std::vector<ChatMessage>& chat = messages_[key];
  chat.push_back(std::move(message));
  if (chat.size() > kChatMessagesKept) chat.erase(chat.begin(), chat.begin() + static_cast<std::ptrdiff_t>(chat.size() - kChatMessagesKept));
}

void ChatModel::receive(int32_t connId, std::string text) {
  if (connId != kClientModeId && inConnectionManager) {
    receiveFromClient(connId, std::move(text));
    return;
  }
  append(connId, ChatMessage{connId, false, std::move(text), context_.scheduler.now()});
  countUnread(connId);
  notifyListeners();
}

void ChatModel::receiveFromClient(int32_t connId, std::string text) {
  auto session = session_.lock();
  if (!session) {
    context_.debug("Failed to receive msg, session state is null");
    return;
  }
  if (text.empty()) return;
  ServerModel& server = session->serverModel();
  if (server.windowActions().show && !server.hideCm) server.windowActions().show();
  Client* client = server.findClient(connId);
  if (client == nullptr) {
    context_.debug("Failed to receive msg, client is null");
    return;
  }
  if (!isShowCMSidePage) toggleCMChatPage(connId);
  if (server.windowActions().bringToFront) server.windowActions().bringToFront();
  const Client* selected = server.selectedClient();
  const bool focused = hooks.isInputFocused && hooks.isInputFocused();
  if ((selected != nullptr && selected->id == connId) || !focused) {
    server.jumpTo(connId);
  } else {
    ++client->unreadChatMessageCount;
    server.notifyListeners();
  }
  append(connId, ChatMessage{connId, false, std::move(text), context_.scheduler.now()});
  if (current_id_ == kClientModeId) current_id_ = connId;
  notifyListeners();
}

void ChatModel::toggleCMChatPage(int32_t connId) {
  changeCurrentId(connId);
  toggleCMSidePage();
}

void ChatModel::toggleCMSidePage() {
  if (toggling_side_page_) return;
  toggling_side_page_ = true;
  if (isShowCMSidePage) {
    isShowCMSidePage = false;
    notifyListeners();
    if (hooks.showCMSidePage) hooks.showCMSidePage(false);
  } else {
    if (auto session = session_.lock()) {
      if (Client* selected = session->serverModel().selectedClient(); selected && selected->unreadChatMessageCount > 0) {
        selected->unreadChatMessageCount = 0;
        session->serverModel().notifyListeners();
      }
    }
    focus_timer_ = runtime::ScopedTimer(context_.scheduler.post_after(std::chrono::milliseconds(100), [this] {
      if (hooks.focusInput) hooks.focusInput();
    }));
    if (hooks.showCMSidePage) hooks.showCMSidePage(true);
    isShowCMSidePage = true;
    notifyListeners();
  }
  toggling_side_page_ = false;
}

void ChatModel::countUnread(int32_t) {
  auto session = session_.lock();
  if (!session) return;
  const std::string peer = session->id();
  if (peer.empty()) return;
  if (hooks.isWindowMinimized && hooks.isWindowMinimized()) {
    if (hooks.showTab) hooks.showTab(peer);
    return;
  }
  if (!hooks.isTabSelected || hooks.isTabSelected(peer)) return;
  if (auto unread = UnreadChatCountState::find(context_.registry, peer)) unread->set(unread->get() + 1);
}

void ChatModel::send(std::string text) {
  std::string message(velmora::trim_ascii_whitespace(text));
  if (message.empty()) return;
  append(current_id_, ChatMessage{current_id_, true, message, context_.scheduler.now()});
  if (bridge::ParlaneImpl* core = context_.core()) {
    auto session = session_.lock();
    if (current_id_ == kClientModeId && session && !session->id().empty()) {
      runtime::start_detached(core->sessionSendChat(session->sessionId(), message));
    } else {
      runtime::start_detached(core->cmSendChat(current_id_, message));
    }
  }
  notifyListeners();
  if (hooks.focusInput) hooks.focusInput();
}

void ChatModel::resetClientMode() {
  messages_.erase(keyOf(kClientModeId));
  appended_.erase(keyOf(kClientModeId));
  current_id_ = kClientModeId;
  notifyListeners();
}

void ChatModel::close() {
  showing_ = false;
  voice_call_status_.set(VoiceCallStatus::notStarted);
  notifyListeners();
}

void ChatModel::onVoiceCallWaiting() { voice_call_status_.set(VoiceCallStatus::waitingForResponse); }

void ChatModel::onVoiceCallStarted() {
  microphone_hint_.reset();
  voice_call_status_.set(VoiceCallStatus::connected);
}

void ChatModel::onVoiceCallClosed(const std::string& reason) {
  if (is_microphone_reason(reason)) {
    microphone_hint_ = context_.dialogs.tr(reason);
  } else {
    microphone_hint_.reset();
  }
  voice_call_status_.set(VoiceCallStatus::notStarted);
  notifyListeners();
}

void ChatModel::onVoiceCallIncoming() { voice_call_status_.set(VoiceCallStatus::incoming); }

void ChatModel::requestVoiceCall() {
  auto session = session_.lock();
  bridge::ParlaneImpl* core = context_.core();
  if (session && core != nullptr) runtime::start_detached(core->sessionRequestVoiceCall(session->sessionId()));
}

void ChatModel::closeVoiceCall() {
  auto session = session_.lock();
  bridge::ParlaneImpl* core = context_.core();
  if (session && core != nullptr) runtime::start_detached(core->sessionCloseVoiceCall(session->sessionId()));
}

}  // namespace velmora::ui::models

#include "velmora/ui/models/cm_client_actions.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "velmora/ui/bridge/parlane_impl.hpp"

namespace velmora::ui::models {

namespace {

int64_t system_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Connection ids are the core's signed 32-bit "id" of the client record.
int32_t conn(int64_t connId) { return static_cast<int32_t>(connId); }

}  // namespace

std::string to_text(CmPermission permission) {
  switch (permission) {
    case CmPermission::keyboard: return "keyboard";
    case CmPermission::clipboard: return "clipboard";
    case CmPermission::audio: return "audio";
    case CmPermission::file: return "file";
    case CmPermission::restart: return "restart";
    case CmPermission::recording: return "recording";
    case CmPermission::privacyMode: return "privacy_mode";
  }
  return {};
}

CmClientActions::CmClientActions(SessionContext& context, ServerModel& server, std::function<int64_t()> wallClockMs)
    : context_(context), server_(server), wall_clock_ms_(std::move(wallClockMs)) {}

int64_t CmClientActions::nowMs() const { return wall_clock_ms_ ? wall_clock_ms_() : system_ms(); }

runtime::Task<void> CmClientActions::guarded(int64_t connId, std::function<void()> action) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  if (core->mainGetLocalOption("allow-remote-cm-modification").value_or(std::string()) == "Y") {
    action();
    co_return;
  }
  const int64_t clicked = nowMs();
  auto checked = co_await core->cmCheckClickTime(conn(connId));
  if (!checked) co_return;  // a failing awaited call stops the step
  co_await runtime::sleep_for(context_.scheduler, kCmClickGuardDelay);
  auto remote = co_await core->cmGetClickTime();
  if (!remote) co_return;
  // Only a click well after the last one the remote side made is the local user's.
  if (static_cast<double>(clicked) - *remote > static_cast<double>(kCmClickGuardDelay.count())) action();
}

void CmClientActions::accept(Client& client) { server_.sendLoginResponse(client); }

void CmClientActions::cancel(int64_t connId) {
  if (bridge::ParlaneImpl* core = context_.core()) runtime::start_detached(core->cmLoginRes(conn(connId), false));
  server_.removeClient(connId);
}

void CmClientActions::disconnect(int64_t connId) {
  if (bridge::ParlaneImpl* core = context_.core()) runtime::start_detached(core->cmCloseConnection(conn(connId)));
}

runtime::Task<void> CmClientActions::closeDisconnected(int64_t connId) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  auto removed = co_await core->cmRemoveDisconnectedConnection(conn(connId));
  if (!removed) co_return;
  server_.removeClient(connId);
  auto left = co_await core->cmGetClientsLength();
  if (!left) co_return;
  if (*left == 0 && server_.windowActions().close) server_.windowActions().close();
}

void CmClientActions::switchPermission(Client& client, CmPermission permission, bool enabled) {
  switch (permission) {
    case CmPermission::keyboard: client.keyboard = enabled; break;
    case CmPermission::clipboard: client.clipboard = enabled; break;
    case CmPermission::audio: client.audio = enabled; break;
    case CmPermission::file: client.file = enabled; break;
    case CmPermission::restart: client.restart = enabled; break;
    case CmPermission::recording: client.recording = enabled; break;
    case CmPermission::privacyMode: client.privacyMode = enabled; break;
  }
  server_.notifyListeners();
  if (bridge::ParlaneImpl* core = context_.core()) {
    runtime::start_detached(core->cmSwitchPermission(conn(client.id), to_text(permission), enabled));
  }
}

void CmClientActions::elevate(int64_t connId) {
  if (bridge::ParlaneImpl* core = context_.core()) runtime::start_detached(core->cmElevatePortable(conn(connId)));
  if (server_.windowActions().minimize) server_.windowActions().minimize();
}

void CmClientActions::acceptAndElevate(Client& client) {
  const int64_t id = client.id;
  accept(client);
  elevate(id);
}

void CmClientActions::switchBack(int64_t connId) {
  if (bridge::ParlaneImpl* core = context_.core()) runtime::start_detached(core->cmSwitchBack(conn(connId)));
}

void CmClientActions::answerVoiceCall(int64_t connId, bool accept) {
  if (bridge::ParlaneImpl* core = context_.core()) {
    runtime::start_detached(core->cmHandleIncomingVoiceCall(conn(connId), accept));
  }
}

void CmClientActions::stopVoiceCall(int64_t connId) {
  if (bridge::ParlaneImpl* core = context_.core()) runtime::start_detached(core->cmCloseVoiceCall(conn(connId)));
}

runtime::Task<void> CmClientActions::closeWindow(std::function<runtime::Task<void>()> closeGlobalSession,
                                                 std::function<void()> terminate) {
  // A core that never answers must not leave a process without a window: the app ends after kCmCloseLimit at the
  // latest, and only once.
  auto ended = std::make_shared<bool>(false);
  auto end = [ended, terminate] {
    if (*ended) return;
    *ended = true;
    if (terminate) terminate();
  };
  runtime::ScopedTimer limit(context_.scheduler.post_after(kCmCloseLimit, end));
  bridge::ParlaneImpl* core = context_.core();
  std::vector<bridge::CoreFuture<void>> closing;
  if (core != nullptr) {
    for (const Client& client : server_.clients) closing.push_back(core->cmCloseConnection(conn(client.id)));
  }
  // The calls run together; each is waited for (a failure of one does not keep the app from ending).
  std::optional<runtime::Task<void>> global;
  if (closeGlobalSession) global.emplace(closeGlobalSession());
  for (auto& call : closing) (void)co_await call;
  if (global) co_await *global;
  end();
}

bool CmClientActions::offersElevation(const Client& client) const {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return false;
  // Asked whenever a panel is built.
  const bool can = core->cmCanElevate().value_or(false);
  return can && server_.showElevation && client.type() == ClientType::remote;
}

bool CmClientActions::offersAcceptAndElevate(const Client& client) const {
  if (!offersElevation(client)) return false;
  bridge::ParlaneImpl* core = context_.core();
  return core->mainGetBuildinOption("hide-elevate-button-in-accept-window").value_or(std::string()) != "Y";
}

}  // namespace velmora::ui::models

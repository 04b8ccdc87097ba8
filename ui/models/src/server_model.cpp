#include "velmora/ui/models/server_model.hpp"

#include <algorithm>

#include "velmora/base/decimal.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/id_format.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

namespace {

bool is_one_of(const std::string& value, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (value == a) return true;
  }
  return false;
}

std::string text_of(const Json& event, const char* key) {
  auto value = event.find(key);
  if (value == event.end() || value->is_null()) return {};
  return value->is_string() ? value->get<std::string>() : value->dump();
}

velmora::Result<int64_t, std::string> parse_id(const std::string& text) {
  const std::optional<int64_t> id = velmora::parse_decimal<int64_t>(text);
  if (!id) return velmora::err("not a decimal connection id: " + text);
  return *id;
}

}  // namespace

std::string getLoginDialogTag(int64_t connId) { return "LOGIN" + std::to_string(connId); }

ServerModel::ServerModel(SessionContext& context, std::weak_ptr<FFI> owner)
    : serverPassword(context.dialogs.tr("Generating ...")),
      serverId(context.dialogs.tr("Generating ...")),
      context_(context),
      owner_(std::move(owner)) {
  later([this] { tasks_.add(pollWhenSynced()); });
  schedulePoll();
}

runtime::Task<void> ServerModel::pollWhenSynced() {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  std::weak_ptr<bool> alive = alive_;
  auto synced = co_await core->optionSynced();
  if (alive.expired()) co_return;
  if (synced && *synced) co_await poll();
}

ServerModel::~ServerModel() { *alive_ = false; }

runtime::Subscription ServerModel::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

void ServerModel::notifyListeners() {
  changes_.update([](uint64_t& n) { ++n; });
}

std::string ServerModel::verificationMethod() const {
  return is_one_of(verification_method_, {"use-temporary-password", "use-permanent-password", "use-both-passwords"})
             ? verification_method_
             : "use-both-passwords";
}

std::string ServerModel::temporaryPasswordLength() const {
  return is_one_of(temporary_password_length_, {"6", "8", "10"}) ? temporary_password_length_ : "6";
}

void ServerModel::later(std::function<void()> step) {
  std::weak_ptr<bool> alive = alive_;
  context_.scheduler.post([alive, step = std::move(step)] {
    if (!alive.expired()) step();
  });
}

void ServerModel::schedulePoll() {
  std::weak_ptr<bool> alive = alive_;
  poll_timer_ = runtime::ScopedTimer(context_.scheduler.post_after(kServerPollInterval, [this, alive] {
    if (alive.expired()) return;
    schedulePoll();
    // Ticks are not serialised: one that still waits for the core does not hold up the next.
    tasks_.add(poll());
  }));
}

runtime::Task<void> ServerModel::poll() {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr || polling_) co_return;
  std::weak_ptr<bool> alive = alive_;
  polling_ = true;
  auto status_text = co_await core->mainGetConnectStatus();
  if (alive.expired()) co_return;
  polling_ = false;
  if (!status_text) co_return;
  const Json status = Json::parse(*status_text, nullptr, false);
  auto number = status.is_object() ? status.find("status_num") : status.end();
  if (!status.is_object() || number == status.end() || !number->is_number_integer()) co_return;
  if (number->get<int64_t>() != connectStatus) {
    connectStatus = number->get<int64_t>();
    notifyListeners();
  }
  if (inCm()) {
    polling_ = true;
    auto checked = co_await core->cmCheckClientsLength(clients.size());
    if (alive.expired()) co_return;
    polling_ = false;
    if (!checked) co_return;
    if (checked->has_value()) {
      context_.debug("clients not match!");
      tasks_.add(updateClientState());
    } else if (!clients.empty()) {
      emptyClientTicks = 0;
      showWindow();
    } else {
      hideWindow();
      if (emptyClientTicks++ == kEmptyClientTicksBeforeClose && window_.close) window_.close();
    }
  }
  tasks_.add(updatePasswordModel());
}

runtime::Task<void> ServerModel::fetchID() {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  std::weak_ptr<bool> alive = alive_;
  auto id = co_await core->mainGetMyId();
  if (alive.expired() || !id) co_return;
  const std::string shown = common::formatID(*id);
  if (shown == serverId) co_return;
  serverId = shown;
  notifyListeners();
}

runtime::Task<void> ServerModel::updatePasswordModel() {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  std::weak_ptr<bool> alive = alive_;
  auto password = co_await core->mainGetTemporaryPassword();
  if (alive.expired() || !password) co_return;
  auto method = co_await core->mainGetOption("verification-method");
  if (alive.expired() || !method) co_return;
  auto length = co_await core->mainGetOption("temporary-password-length");
  if (alive.expired() || !length) co_return;
  auto approve = co_await core->mainGetOption("approve-mode");
  if (alive.expired() || !approve) co_return;
  auto numeric = co_await core->mainGetOption("allow-numeric-one-time-password");
  if (alive.expired() || !numeric) co_return;
  bool changed = *approve != approveMode;
  approveMode = *approve;
  auto stop = co_await core->mainGetOption("stop-service");
  if (alive.expired() || !stop) co_return;

  const std::string shown = serverPassword;
  if (*stop == "Y" || *method == "use-permanent-password" || approveMode == "click") {
    serverPassword = "-";
  } else if (!password->empty() && *password != serverPassword) {
    serverPassword = *password;
  }
  if (serverPassword != shown) changed = true;
  if (*method != verification_method_) {
    verification_method_ = *method;
    changed = true;
  }
  if (*length != temporary_password_length_) {
    // The first read after start-up only learns the length; a later change makes a new password of it.
    if (!temporary_password_length_.empty()) runtime::start_detached(core->mainUpdateTemporaryPassword());
    temporary_password_length_ = *length;
    changed = true;
  }
  const bool numeric_flag = *numeric == "Y";
  if (numeric_flag != allowNumericOneTimePassword) {
    allowNumericOneTimePassword = numeric_flag;
    notifyListeners();
  } else if (changed) {
    notifyListeners();
  }
}

runtime::Task<void> ServerModel::startService() {
  serviceStarted = true;
  notifyListeners();
  std::weak_ptr<bool> alive = alive_;
  if (auto owner = owner_.lock(); owner && owner->frames != nullptr) {
    co_await owner->ffiModel().updateEventListener(*owner->frames, owner->sessionId().text(), "");
    if (alive.expired()) co_return;
  }
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  auto started = co_await core->mainStartService();
  if (alive.expired() || !started) co_return;
  tasks_.add(updateClientState());
}

runtime::Task<void> ServerModel::updateClientState() {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  std::weak_ptr<bool> alive = alive_;
  auto text = co_await core->cmGetClientsState();
  if (alive.expired() || !text) co_return;
  reloadClients(*text);
}

void ServerModel::reloadClients(const std::string& text) {
  const Json list = Json::parse(text, nullptr, false);
  if (!list.is_array()) {
    context_.debug("Failed to decode clientsJson: '" + text + "', error " +
                   (list.is_discarded() ? std::string("not JSON") : std::string("not a list")));
    return;
  }
  const std::size_t before = clients.size();
  clients.clear();
  if (tabs_.clear) tabs_.clear();
  for (const Json& element : list) {
    auto client = Client::fromJson(element);
    if (!client) {
      context_.debug("Failed to decode clientJson '" + element.dump() + "', error " + client.error());
      continue;
    }
    // A repeated id keeps the first record: its tab is the one the id names, and the list stays aligned with them.
    if (findClient(client->id) != nullptr) {
      context_.debug("Failed to decode clientJson '" + element.dump() + "', error repeated id " +
                     std::to_string(client->id));
      continue;
    }
    clients.push_back(*client);
    addTab(*client);
  }
  if (inCm()) {
    if (clients.empty()) {
      hideWindow();
    } else {
      showWindow();
    }
  }
  if (clients.size() != before) notifyListeners();
}

Client* ServerModel::findClient(int64_t connId) {
  auto found = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.id == connId; });
  return found == clients.end() ? nullptr : &*found;
}

Client* ServerModel::selectedClient() {
  if (!tabs_.selected) return nullptr;
  const int index = tabs_.selected();
  if (index < 0 || index >= static_cast<int>(clients.size())) return nullptr;
  return &clients[static_cast<std::size_t>(index)];
}

void ServerModel::removeClient(int64_t connId) {
  auto found = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.id == connId; });
  if (found == clients.end()) return;
  const int index = static_cast<int>(found - clients.begin());
  clients.erase(found);
  if (tabs_.remove) tabs_.remove(index);
  notifyListeners();
}

void ServerModel::jumpTo(int64_t connId) {
  auto found = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.id == connId; });
  if (found == clients.end() || !tabs_.jumpTo) return;
  tabs_.jumpTo(static_cast<int>(found - clients.begin()));
}

void ServerModel::addTab(const Client& client) {
  if (tabs_.add) tabs_.add(client);
  // The peer's conversation goes on under this connection's id.
  if (auto owner = owner_.lock()) owner->chatModel().updateConnIdOfKey(client.peerId, static_cast<int32_t>(client.id));
  later([this] {
    if (!hideCm && window_.bringToFront) window_.bringToFront();
  });
  if (client.authorized) {
    std::weak_ptr<bool> alive = alive_;
    cm_hidden_timer_ = runtime::ScopedTimer(context_.scheduler.post_after(kCmAutoMinimizeDelay, [this, alive] {
      if (alive.expired()) return;
      if (!hideCm && window_.minimize) window_.minimize();
    }));
  }
}

void ServerModel::dismissLoginDialog(int64_t connId) {
  if (auto owner = owner_.lock()) owner->dialogManager().dismissByTag(getLoginDialogTag(connId));
}

void ServerModel::addConnection(const Json& event) {
  auto decoded = Client::fromJsonText(text_of(event, "client"));
  if (!decoded) {
    context_.debug("Failed to call loginRequest,error:" + decoded.error());
    return;
  }
  const Client& client = *decoded;
  auto same = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.id == client.id; });
  if (client.authorized) {
    dismissLoginDialog(client.id);
    if (same == clients.end()) {
      clients.push_back(client);
    } else if (same->authorized) {
      same->privacyMode = client.privacyMode;
      notifyListeners();
      return;
    } else {
      same->authorized = true;
      same->privacyMode = client.privacyMode;
    }
  } else if (same != clients.end()) {
    same->privacyMode = client.privacyMode;
    notifyListeners();
    return;
  } else {
    clients.push_back(client);
  }
  addTab(client);
  // A returning peer replaces its stale entry.
  auto stale = std::find_if(clients.begin(), clients.end(),
                            [&](const Client& c) { return c.disconnected && c.peerId == client.peerId; });
  if (stale != clients.end()) {
    const int index = static_cast<int>(stale - clients.begin());
    clients.erase(stale);
    if (tabs_.remove) tabs_.remove(index);
  }
  if (inCm()) showWindow();
  notifyListeners();
}

void ServerModel::onClientRemove(const Json& event) {
  auto id = parse_id(text_of(event, "id"));
  if (!id) {
    context_.debug("onClientRemove failed,error:" + id.error());
    return;
  }
  auto found = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.id == *id; });
  if (found != clients.end()) {
    if (text_of(event, "close") == "true") {
      const int index = static_cast<int>(found - clients.begin());
      clients.erase(found);
      if (tabs_.remove) tabs_.remove(index);
    } else {
      found->disconnected = true;
    }
    dismissLoginDialog(*id);
  }
  if (inCm() && clients.empty()) hideWindow();
  notifyListeners();
}

void ServerModel::updateVoiceCallState(const Json& event) {
  auto decoded = Client::fromJsonText(text_of(event, "client"));
  if (!decoded) {
    context_.debug("updateVoiceCallState failed: " + decoded.error());
    return;
  }
  auto found = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.id == decoded->id; });
  if (found == clients.end()) return;
  found->inVoiceCall = decoded->inVoiceCall;
  found->incomingVoiceCall = decoded->incomingVoiceCall;
  if (found->incomingVoiceCall) {
    later([this] {
      if (window_.bringToFront) window_.bringToFront();
    });
  }
  notifyListeners();
}

void ServerModel::setShowElevation(bool show) {
  if (show == showElevation) return;
  showElevation = show;
  notifyListeners();
}

void ServerModel::sendLoginResponse(Client& client) {
  if (bridge::ParlaneImpl* core = context_.core()) {
    runtime::start_detached(core->cmLoginRes(static_cast<int32_t>(client.id), true));
  }
  client.authorized = true;
  notifyListeners();
}

}  // namespace velmora::ui::models

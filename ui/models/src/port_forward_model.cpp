#include "velmora/ui/models/port_forward_model.hpp"

#include "velmora/base/decimal.hpp"
#include "velmora/base/trim.hpp"
#include "velmora/ui/models/peer_info.hpp"

namespace velmora::ui::models {

namespace {

std::optional<int32_t> port_of(const Json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    return n <= 65535 ? std::optional<int32_t>(static_cast<int32_t>(n)) : std::nullopt;
  }
  if (!value.is_number_integer()) return std::nullopt;
  const int64_t n = value.get<int64_t>();
  if (n < 0 || n > 65535) return std::nullopt;
  return static_cast<int32_t>(n);
}

}  // namespace

velmora::Result<std::vector<PortForwardRule>, std::string> decodePortForwards(std::string_view peerJson,
                                                                              std::vector<std::string>* skipped) {
  const Json peer = Json::parse(peerJson, nullptr, false);
  if (peer.is_discarded() || !peer.is_object()) return velmora::err(std::string("the peer's configuration is not a JSON object"));
  auto list = peer.find("port_forwards");
  if (list == peer.end() || !list->is_array()) return velmora::err(std::string("the peer's \"port_forwards\" is not a list"));
  std::vector<PortForwardRule> rules;
  for (const Json& item : *list) {
    if (!item.is_array() || item.size() != 3 || !item[1].is_string()) {
      if (skipped != nullptr) skipped->push_back("a port forward is not [local port, host, remote port]: " + item.dump());
      continue;
    }
    auto local = port_of(item[0]);
    auto remote = port_of(item[2]);
    if (!local || !remote) {
      if (skipped != nullptr) skipped->push_back("a port forward's ports are not ports (0-65535): " + item.dump());
      continue;
    }
    rules.push_back({*local, item[1].get<std::string>(), *remote});
  }
  return rules;
}

std::optional<int32_t> parsePortField(std::string_view text) {
  text = velmora::trim_ascii_whitespace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return velmora::parse_decimal<int32_t>(text);
}

PortForwardModel::PortForwardModel(SessionContext& context, bridge::SessionId sessionId, std::string peerId)
    : context_(context), session_id_(std::move(sessionId)), peer_id_(std::move(peerId)) {}

runtime::Subscription PortForwardModel::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

void PortForwardModel::reload() {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return;
  auto stored = core->mainGetPeerSync(peer_id_);
  std::vector<PortForwardRule> rules;
  if (!stored) {
    log("the stored rules were not read: " + stored.error().message);
  } else if (std::vector<std::string> skipped; auto decoded = decodePortForwards(*stored, &skipped)) {
    for (const std::string& why : skipped) log("a stored rule was skipped: " + why);
    rules = std::move(*decoded);
  } else {
    // A list that cannot be read shows as no rules rather than as half a list.
    log("the stored rules were not read: " + decoded.error());
  }
  rules_ = std::move(rules);
  changes_.update([](uint64_t& n) { ++n; });
}

runtime::Task<bool> PortForwardModel::add() {
  const std::optional<int32_t> local = parsePortField(localPortField);
  const std::optional<int32_t> remote = parsePortField(remotePortField);
  const std::string_view host = velmora::trim_ascii_whitespace(remoteHostField);
  // A host field of blanks alone is a typing slip, not the default host.
  if (!local || !remote || (!remoteHostField.empty() && host.empty())) co_return false;
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return false;
  const std::weak_ptr<bool> alive = alive_;
  const std::string target = host.empty() ? std::string("localhost") : std::string(host);
  bridge::CoreResult<void> added = co_await core->sessionAddPortForward(session_id_, *local, target, *remote);
  if (alive.expired()) co_return true;
  if (added) {
    add_error_.clear();
    localPortField.clear();
    remoteHostField.clear();
    remotePortField.clear();
  } else {
    // The user sees why and keeps the row to correct it.
    add_error_ = added.error().message;
    log("the port forward of local port " + std::to_string(*local) + " was not added: " + added.error().message);
  }
  reload();
  co_return true;
}

runtime::Task<void> PortForwardModel::remove(int32_t localPort) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  const std::weak_ptr<bool> alive = alive_;
  bridge::CoreResult<void> removed = co_await core->sessionRemovePortForward(session_id_, localPort);
  if (alive.expired()) co_return;
  if (!removed) log("the port forward of local port " + std::to_string(localPort) + " was not removed: " + removed.error().message);
  reload();
}

runtime::Task<void> PortForwardModel::newRdp() {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  const std::weak_ptr<bool> alive = alive_;
  bridge::CoreResult<void> started = co_await core->sessionNewRdp(session_id_);
  if (!alive.expired() && !started) log("no new RDP session: " + started.error().message);
}

}  // namespace velmora::ui::models

#include "velmora/ui/models/peers.hpp"

#include <unordered_map>
#include <unordered_set>

namespace velmora::ui::models {

using common::rvks::Peer;

namespace {
constexpr const char* kOnlinesEvent = "callback_query_onlines";

std::string text_of(const runtime::Value::Map& event, const char* key) {
  auto found = event.find(key);
  if (found == event.end() || !found->second.is_string()) return {};
  return *found->second.as_string();
}
}  // namespace

std::vector<std::string> split_ids(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

velmora::Result<std::vector<Peer>, std::string> decode_peers(const std::string& text) {
  std::vector<Peer> out;
  if (text.empty()) return out;
  const nlohmann::ordered_json list = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!list.is_array()) return velmora::err(std::string("the peers are not a JSON list"));
  out.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_object()) return velmora::err(std::string("a peer is not a JSON object"));
    auto peer = Peer::fromJson(item);
    if (!peer) return velmora::err(peer.error());
    out.push_back(std::move(*peer));
  }
  return out;
}

Peers::Peers(PlatformFFI* ffi, Provider provider, std::string loadEventName, std::string sourceName,
             std::function<void(const std::string&)> log)
    : ffi_(ffi),
      provider_(std::move(provider)),
      loadEventName_(std::move(loadEventName)),
      sourceName_(std::move(sourceName)),
      log_(std::move(log)) {
  if (provider_) peers_ = provider_();
  if (ffi_ == nullptr) return;
  std::weak_ptr<bool> alive = alive_;
  (void)ffi_->registerEventHandler(
      kOnlinesEvent, sourceName_, [this, alive](const runtime::Value::Map& event) -> runtime::Task<HandlerResult> {
        if (alive.lock()) updateOnlineState(event);
        co_return HandlerResult{};
      });
  (void)ffi_->registerEventHandler(
      loadEventName_, sourceName_, [this, alive](const runtime::Value::Map& event) -> runtime::Task<HandlerResult> {
        if (alive.lock()) updatePeers(event);
        co_return HandlerResult{};
      });
}

// The registrations stay (the registry may go first, and a list lives as long as its window); its handlers do
// nothing once the list is gone.
Peers::~Peers() = default;

runtime::Subscription Peers::listen(std::function<void()> listener) {
  return changed_.listen([listener = std::move(listener)](const int&) { listener(); });
}

void Peers::updatePeers(const runtime::Value::Map& event) {
  std::unordered_map<std::string, bool> was_online;
  for (const Peer& p : peers_) was_online.emplace(p.id, p.online);
  if (provider_) {
    peers_ = provider_();
  } else {
    auto decoded = decode_peers(text_of(event, "peers"));
    if (decoded) {
      peers_ = std::move(*decoded);
    } else {
      if (log_) log_("peers(): " + decoded.error());
      peers_.clear();
    }
  }
  ids_.clear();
  if (auto found = event.find("ids"); found != event.end() && found->second.is_string()) {
    ids_ = split_ids(*found->second.as_string());
  }
  for (Peer& p : peers_) {
    auto old = was_online.find(p.id);
    p.online = old != was_online.end() && old->second;
  }
  lastEvent_ = UpdateEvent::load;
  changed_.refresh();
}

void Peers::updateOnlineState(const runtime::Value::Map& event) {
  int changes = 0;
  auto mark = [&](const std::string& list, bool online) {
    if (list.empty()) return;
    const std::vector<std::string> named = split_ids(list);
    const std::unordered_set<std::string> wanted(named.begin(), named.end());
    for (Peer& p : peers_) {
      if (p.online != online && wanted.count(p.id) != 0) {
        p.online = online;
        ++changes;
      }
    }
  };
  mark(text_of(event, "onlines"), true);
  mark(text_of(event, "offlines"), false);
  if (changes == 0) return;
  lastEvent_ = UpdateEvent::online;
  changed_.refresh();
}

}  // namespace velmora::ui::models

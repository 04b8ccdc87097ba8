#include "velmora/ui/models/all_peers_loader.hpp"

#include <QChar>
#include <QList>
#include <QString>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/models/ab_model.hpp"
#include "velmora/ui/models/group_model.hpp"
#include "velmora/ui/models/peers.hpp"
#include "velmora/ui/models/platform_ffi.hpp"

namespace velmora::ui::models {

using common::rvks::Peer;

namespace {
constexpr const char* kOnlinesEvent = "callback_query_onlines";
constexpr std::size_t kMaxQueryIds = 20;

std::string lower(const std::string& text) { return common::lowerText(text); }

bool whole_number(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

std::vector<Peer> mergeAutocompletePeers(const std::vector<Peer>& abPeers, const std::vector<Peer>& groupPeers,
                                         const std::vector<Peer>& lanPeers, const std::vector<Peer>& recentPeers,
                                         const std::vector<std::string>& recentIds) {
  std::vector<Peer> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto* source : {&abPeers, &groupPeers, &lanPeers, &recentPeers}) {
    for (const Peer& peer : *source) {
      if (peer.id.empty()) continue;
      auto [at, added] = index.emplace(peer.id, out.size());
      if (added) {
        out.push_back(peer);
      } else if (peer.online) {
        out[at->second].online = true;
      }
    }
  }
  for (const std::string& id : recentIds) {
    if (id.empty() || index.count(id) != 0) continue;
    index.emplace(id, out.size());
    Peer only;
    only.id = id;
    out.push_back(std::move(only));
  }
  return out;
}

std::vector<std::string> autocompleteOnlineQueryIds(const std::vector<Peer>& peers) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> taken;
  for (const Peer& peer : peers) {
    if (ids.size() >= kMaxQueryIds) break;
    if (peer.id.empty() || !taken.insert(peer.id).second) continue;
    ids.push_back(peer.id);
  }
  return ids;
}

bool updateAutocompletePeerOnlineStates(std::vector<Peer>& peers, const std::set<std::string>& offlineIds,
                                        const std::set<std::string>& onlineIds) {
  bool changed = false;
  for (Peer& peer : peers) {
    if (onlineIds.count(peer.id) != 0) {
      if (!peer.online) {
        peer.online = true;
        changed = true;
      }
    } else if (offlineIds.count(peer.id) != 0 && peer.online) {
      peer.online = false;
      changed = true;
    }
  }
  return changed;
}

std::set<std::string> onlineAnswerIds(const runtime::Value::Map& event, const char* key) {
  std::set<std::string> out;
  auto found = event.find(key);
  if (found == event.end() || !found->second.is_string()) return out;
  for (std::string& id : split_ids(*found->second.as_string())) {
    if (!id.empty()) out.insert(std::move(id));
  }
  return out;
}

std::string peerTextLower(const std::string& text) { return lower(text); }

std::string autocompleteSearchText(const std::string& fieldText) {
  std::string without;
  for (char c : fieldText) {
    if (c != ' ') without.push_back(c);
  }
  return lower(whole_number(without) ? without : fieldText);
}

bool autocompleteMatches(const Peer& peer, const std::string& search) {
  for (const std::string* field : {&peer.id, &peer.username, &peer.hostname, &peer.alias}) {
    if (lower(*field).find(search) != std::string::npos) return true;
  }
  return false;
}

namespace {
// The searched fields of a peer, lower-cased once per merge (not at every keystroke).
std::string searched_fields(const Peer& peer) {
  // A newline never occurs in a field text typed into the one-line field, so no match spans two fields.
  return lower(peer.id) + '\n' + lower(peer.username) + '\n' + lower(peer.hostname) + '\n' + lower(peer.alias);
}
}  // namespace

AllPeersLoader::AllPeersLoader(Deps deps) : deps_(std::move(deps)) {}

// The sources and the registry may go first (the window's models are torn down with it): the end touches none of
// them, and what they still hold of this loader does nothing once it is gone.
AllPeersLoader::~AllPeersLoader() {
  isCleared_ = true;
  setStateCallback_ = {};
  alive_.reset();
}

void AllPeersLoader::init(std::function<void(std::function<void()>)> setState) {
  setStateCallback_ = std::move(setState);
  isCleared_ = false;
  if (deps_.recent != nullptr) recentChanges_ = deps_.recent->listen([this] { mergeAllPeers(); });
  if (deps_.lan != nullptr) lanChanges_ = deps_.lan->listen([this] { mergeAllPeers(); });
  std::weak_ptr<bool> alive = alive_;
  auto merge = [this, alive] {
    if (alive.lock()) mergeAllPeers();
  };
  if (deps_.books != nullptr) deps_.books->addPeerUpdateListener(merge);
  if (deps_.groups != nullptr) deps_.groups->addPeerUpdateListener(kHandlerName, merge);
  if (deps_.ffi != nullptr) {
    (void)deps_.ffi->registerEventHandler(
        kOnlinesEvent, kHandlerName, [this, alive](const runtime::Value::Map& event) -> runtime::Task<HandlerResult> {
          if (alive.lock()) onOnlineEvent(event);
          co_return HandlerResult{};
        });
  }
}

// A merge driven by a source's own load (the recent list at start) marks the list loaded before any focus; the
// first focus still asks for the lists that are empty, once, or the discovered peers would be missing until their
// tab was shown.
void AllPeersLoader::getAllPeers() {
  if (firstLoadAsked_ || isCleared_) return;
  firstLoadAsked_ = true;
  if (!isPeersLoaded_) isPeersLoading_ = true;
  if (deps_.recent != nullptr && deps_.recent->peers().empty() && deps_.loadRecent) deps_.loadRecent();
  if (deps_.lan != nullptr && deps_.lan->peers().empty() && deps_.loadLan) deps_.loadLan();
  mergeAllPeers();
}

void AllPeersLoader::mergeAllPeers() {
  if (isCleared_) return;
  static const std::vector<Peer> kNone;
  static const std::vector<std::string> kNoIds;
  const std::vector<Peer> ab = deps_.books != nullptr ? deps_.books->allPeers() : std::vector<Peer>{};
  const std::vector<Peer> group = deps_.groups != nullptr ? deps_.groups->peers.get() : std::vector<Peer>{};
  peers_ = mergeAutocompletePeers(ab, group, deps_.lan != nullptr ? deps_.lan->peers() : kNone,
                                  deps_.recent != nullptr ? deps_.recent->peers() : kNone,
                                  deps_.recent != nullptr ? deps_.recent->ids() : kNoIds);
  (void)updateAutocompletePeerOnlineStates(peers_, offlineIds_, onlineIds_);
  searched_.clear();
  searched_.reserve(peers_.size());
  for (const Peer& peer : peers_) searched_.push_back(searched_fields(peer));
  scheduleSetState([this] {
    isPeersLoading_ = false;
    isPeersLoaded_ = true;
  });
}

void AllPeersLoader::scheduleSetState(std::function<void()> fn) {
  if (isCleared_) return;
  if (!setStateCallback_) {
    fn();
    return;
  }
  setStateCallback_(std::move(fn));
}

std::vector<Peer> AllPeersLoader::options(const std::string& fieldText) {
  if (fieldText.empty()) return {};
  if (showsProgress()) return {Peer{}};
  const std::string search = autocompleteSearchText(fieldText);
  std::vector<Peer> out;
  const bool oneLine = search.find('\n') == std::string::npos;
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    const bool found =
        oneLine ? searched_[i].find(search) != std::string::npos : autocompleteMatches(peers_[i], search);
    if (found) out.push_back(peers_[i]);
  }
  queryOnlines(out);
  return out;
}

void AllPeersLoader::queryOnlines(const std::vector<Peer>& options) {
  if (isCleared_) return;
  lastQueryPeers_ = options;
  std::vector<std::string> ids = autocompleteOnlineQueryIds(options);
  std::set<std::string> set(ids.begin(), ids.end());
  queryTimer_.cancel();
  if (set.empty()) return;
  const bool stale = !lastQueryTime_ || deps_.scheduler->now() - *lastQueryTime_ >= kSameSetInterval;
  if (set == lastQueryIds_ && !stale) return;
  std::weak_ptr<bool> alive = alive_;
  queryTimer_ = runtime::ScopedTimer(deps_.scheduler->post_after(
      kQueryDelay, [this, alive, ids = std::move(ids), set = std::move(set)]() mutable {
        if (!alive.lock() || isCleared_) return;
        runtime::Task<void> sent = sendQuery(std::move(ids), std::move(set));
        tasks_.add(std::move(sent));
      }));
}

runtime::Task<void> AllPeersLoader::sendQuery(std::vector<std::string> ids, std::set<std::string> set) {
  std::weak_ptr<bool> alive = alive_;
  if (!deps_.queryOnlines) co_return;
  auto pending = deps_.queryOnlines(std::move(ids));
  const std::optional<std::string> failure = co_await pending;
  if (!alive.lock() || isCleared_) co_return;
  if (failure) {
    if (deps_.debugLog) deps_.debugLog("query autocomplete online state failed: " + *failure);
    co_return;
  }
  lastQueryIds_ = std::move(set);
  lastQueryTime_ = deps_.scheduler->now();
}

void AllPeersLoader::onOnlineEvent(const runtime::Value::Map& event) {
  if (isCleared_) return;
  onlineIds_ = onlineAnswerIds(event, "onlines");
  offlineIds_ = onlineAnswerIds(event, "offlines");
  const bool inMerged = updateAutocompletePeerOnlineStates(peers_, offlineIds_, onlineIds_);
  const bool inShown = updateAutocompletePeerOnlineStates(lastQueryPeers_, offlineIds_, onlineIds_);
  if (inMerged || inShown) scheduleSetState([] {});
}

void AllPeersLoader::clear() {
  if (isCleared_) return;
  recentChanges_ = {};
  lanChanges_ = {};
  if (deps_.books != nullptr) deps_.books->removePeerUpdateListener();
  if (deps_.groups != nullptr) deps_.groups->removePeerUpdateListener(kHandlerName);
  if (deps_.ffi != nullptr) deps_.ffi->unregisterEventHandler(kOnlinesEvent, kHandlerName);
  queryTimer_.cancel();
  lastQueryPeers_.clear();
  setStateCallback_ = {};
  isCleared_ = true;
}

}  // namespace velmora::ui::models

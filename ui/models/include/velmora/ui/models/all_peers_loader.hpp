#pragma once
// The peers behind the remote-ID field's suggestions: every peer the home page knows (the address books, the
// account's group devices, the discovered peers, the recent sessions and the recent ids without a record), merged
// into one list without repeated ids, with the online states the core reports for the entries on show. The online
// queries are debounced (300 ms), hold at most 20 ids and are not repeated for an unchanged set within 5 s. After
// clear() nothing of it acts any more, also what was under way. UI thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/ui/common/rvks/peer.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::models {

class AbModel;
class GroupModel;
class Peers;
class PlatformFFI;

// Copies of the peers of the sources in this order, each id once (empty ids skipped): the first source holding an
// id gives its record, a later one only turns its online flag on; then a record with only the id for each recent id
// not listed yet.
std::vector<common::rvks::Peer> mergeAutocompletePeers(const std::vector<common::rvks::Peer>& abPeers,
                                                       const std::vector<common::rvks::Peer>& groupPeers,
                                                       const std::vector<common::rvks::Peer>& lanPeers,
                                                       const std::vector<common::rvks::Peer>& recentPeers,
                                                       const std::vector<std::string>& recentIds);
// The first 20 distinct non-empty ids, in order.
std::vector<std::string> autocompleteOnlineQueryIds(const std::vector<common::rvks::Peer>& peers);
// Online wins over offline for an id in both; true when a flag changed.
bool updateAutocompletePeerOnlineStates(std::vector<common::rvks::Peer>& peers, const std::set<std::string>& offlineIds,
                                        const std::set<std::string>& onlineIds);
// The non-empty ids of an online answer's comma list ("onlines" or "offlines"); a value that is absent or not a text
// gives none. Outside input (the core's event): a fuzz target reads it.
std::set<std::string> onlineAnswerIds(const runtime::Value::Map& event, const char* key);
// Full lower case (with the final small sigma at a word's end), as peer texts are searched and sorted.
std::string peerTextLower(const std::string& text);
// The field text as searched: without spaces when that is a whole number, then lower-cased.
std::string autocompleteSearchText(const std::string& fieldText);
// Whether the peer's lower-cased id, user name, host name or alias contains `search` (already lower-cased).
bool autocompleteMatches(const common::rvks::Peer& peer, const std::string& search);

class AllPeersLoader {
 public:
  static constexpr const char* kHandlerName = "AllPeersLoader";
  static constexpr std::chrono::milliseconds kQueryDelay{300};
  static constexpr std::chrono::seconds kSameSetInterval{5};

  struct Deps {
    runtime::Scheduler* scheduler = nullptr;
    PlatformFFI* ffi = nullptr;  // the online answers; none: hand them to onOnlineEvent
    Peers* recent = nullptr;     // the recent sessions' list
    Peers* lan = nullptr;        // the discovered peers' list
    AbModel* books = nullptr;
    GroupModel* groups = nullptr;
    // Asks the core for the online states of the ids; completes with the failure's text, or none.
    std::function<runtime::Task<std::optional<std::string>>(std::vector<std::string>)> queryOnlines;
    // Ask the core to load the recent sessions or the discovered peers (answered by their lists' load events).
    std::function<void()> loadRecent;
    std::function<void()> loadLan;
    std::function<void(const std::string&)> debugLog;
  };

  explicit AllPeersLoader(Deps deps);
  ~AllPeersLoader();
  AllPeersLoader(const AllPeersLoader&) = delete;
  AllPeersLoader& operator=(const AllPeersLoader&) = delete;

  // Subscribes the merge to the four sources and registers the online answers; `setState` rebuilds the page with the
  // given function run first (none: the function runs alone).
  void init(std::function<void(std::function<void()>)> setState = {});
  // The first load, at the field's first focus (once, even after merges the sources' loads drove): asks the core
  // for empty core-backed lists, then merges.
  void getAllPeers();
  // The online states of the options on show.
  void queryOnlines(const std::vector<common::rvks::Peer>& options);
  void onOnlineEvent(const runtime::Value::Map& event);
  // Unsubscribes from the sources and the registry (which must still live); the destructor touches neither.
  void clear();

  // The option list for the field text: empty for an empty text; one empty placeholder record while nothing was
  // loaded yet (showsProgress); else the matching peers, whose online states are then asked.
  std::vector<common::rvks::Peer> options(const std::string& fieldText);
  bool showsProgress() const { return peers_.empty() && !isPeersLoaded_; }

  const std::vector<common::rvks::Peer>& peers() const { return peers_; }
  const std::vector<common::rvks::Peer>& lastQueryPeers() const { return lastQueryPeers_; }
  bool isPeersLoading() const { return isPeersLoading_; }
  bool isPeersLoaded() const { return isPeersLoaded_; }
  bool isCleared() const { return isCleared_; }

 private:
  void mergeAllPeers();
  void scheduleSetState(std::function<void()> fn);
  runtime::Task<void> sendQuery(std::vector<std::string> ids, std::set<std::string> set);

  Deps deps_;
  std::vector<common::rvks::Peer> peers_;
  std::vector<std::string> searched_;  // per peer of peers_: its searched fields, lower-cased
  bool isPeersLoading_ = false;
  bool isPeersLoaded_ = false;
  bool firstLoadAsked_ = false;  // getAllPeers ran (it asks the core once, whatever merged before)
  std::set<std::string> lastQueryIds_;
  std::optional<runtime::TimePoint> lastQueryTime_;
  runtime::ScopedTimer queryTimer_;
  std::vector<common::rvks::Peer> lastQueryPeers_;
  std::set<std::string> onlineIds_;
  std::set<std::string> offlineIds_;
  std::function<void(std::function<void()>)> setStateCallback_;
  bool isCleared_ = false;
  runtime::Subscription recentChanges_;
  runtime::Subscription lanChanges_;
  runtime::TaskSet tasks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models

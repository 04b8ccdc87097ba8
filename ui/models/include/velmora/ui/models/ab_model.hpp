#pragma once
// The address-book model of a window: every book the account may see (the personal and shared books of the newer
// server, or the single legacy book), the current book, the cache in the core (the personal or legacy book and the
// current one, for this login only), the sync of the current book from the recent sessions (main window only, on
// the window's scheduler), and the entry point of every address-book edit of the screens. UI thread only.
//
// Interface for the screens (the home page builds on it): observe `books` (by addressBookNames()), `currentName`,
// `listPullError`, `usesLegacyAb` and the current book's observables (current().peers, tags, tagColors,
// selectedTags, pullError, pushError, loading); call pullAb(force), setCurrentName(name), loadCache(), reset(),
// and the edits (addPeersTo, addIdToCurrent, changeTagForPeers, changeAlias, changeNote, deletePeers, addTags,
// renameTag, setTagColor, deleteTag, changeSharedPassword, changePersonalHashPassword), each answering as its
// book does; the readers (idContainByCurrent, idExistIn, find, getPeerNote, getPeerTags, allPeers,
// addressBooksCanWrite, getCurrentAbTagColor).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/models/ab/ab.hpp"
#include "velmora/ui/models/ab/legacy_ab.hpp"
#include "velmora/ui/models/peers.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::models {

class UserModel;
class GroupModel;

enum class ForcePullAb { listAndCurrent, current };

// The address-book cache document, decoded whole before anything is replaced. Outside input (the cache file): a
// fuzz target reads it.
struct AbCacheEntry {
  std::string guid;
  std::string name;
  std::vector<std::string> tags;
  std::vector<common::rvks::Peer> peers;
  TagColors tagColors;
};
struct AbCache {
  std::string accessToken;
  std::vector<AbCacheEntry> entries;
};
velmora::Result<AbCache, std::string> read_ab_cache(const std::string& text);

class AbModel final : public AbHost {
 public:
  AbModel(AccountEnv env, UserModel& user, GroupModel* groups);
  ~AbModel() override;
  AbModel(const AbModel&) = delete;
  AbModel& operator=(const AbModel&) = delete;

  runtime::Observable<std::string> currentName;
  runtime::Observable<std::string> listPullError;
  runtime::Observable<bool> usesLegacyAb{false};
  std::optional<std::string> personalAbGuid;
  // The "Sort tags" and "Filter by intersection" switches, read from their options when the model is made.
  runtime::Observable<bool> sortTags{false};
  runtime::Observable<bool> filterByIntersection{false};
  int64_t maxPeerOneAbValue = 0;
  bool listInitialized = false;
  bool pulledOnce = false;
  bool syncAllFromRecent = true;
  // The address-book tab's list: the current book's peers, reloaded by the model's load event.
  std::unique_ptr<Peers> peersModel;

  // The book of `currentName`, or the placeholder.
  BaseAb& current();
  BaseAb* book(const std::string& name);
  std::vector<std::string> addressBookNames() const;
  std::vector<std::string> addressBooksCanWrite() const;
  std::vector<common::rvks::Peer> allPeers() const;
  bool idContainByCurrent(const std::string& id);
  std::vector<std::string> idExistIn(const std::string& id) const;
  std::optional<common::rvks::Peer> find(const std::string& id);
  std::string getPeerNote(const std::string& id);
  std::vector<std::string> getPeerTags(const std::string& id);
  int64_t getCurrentAbTagColor(const std::string& tag);
  // Whether the current book reached its limit (a red notice "exceed_max_devices" then says so).
  bool isCurrentAbFull();
  // The shared book's default password from its profile's info, when it has one.
  std::optional<std::string> getdefaultSharedPassword();
  void unsetSelectedTags();
  void clearPullErrors();

  // The address book's switches (local options, on exactly when "Y").
  bool shouldSyncAb();
  bool shouldSortTags();
  bool filterAbTagByIntersection();
  // Switches the sync from recent sessions; the next tick checks at once and reads all recent sessions.
  runtime::Task<void> setShouldAsync(bool on, bool customClient = false);

  runtime::Task<void> pullAb(std::optional<ForcePullAb> force = std::nullopt, bool quiet = false);
  runtime::Task<void> setCurrentName(std::string name);
  runtime::Task<void> loadCache();
  runtime::Task<void> reset();

  runtime::Task<std::optional<std::string>> addPeersTo(std::vector<nlohmann::ordered_json> peer_objects,
                                                       std::string name);
  runtime::Task<std::optional<std::string>> addIdToCurrent(std::string id, std::string alias, std::string password,
                                                           std::vector<std::string> tag_names, std::string note);
  runtime::Task<bool> changeTagForPeers(std::vector<std::string> ids, std::vector<std::string> tag_names);
  runtime::Task<bool> changeAlias(std::string id, std::string alias);
  runtime::Task<bool> changeNote(std::string id, std::string note);
  runtime::Task<bool> deletePeers(std::vector<std::string> ids);
  runtime::Task<bool> addTags(std::vector<std::string> tag_names);
  runtime::Task<bool> renameTag(std::string old_name, std::string new_name);
  runtime::Task<bool> setTagColor(std::string tag, int64_t colour);
  runtime::Task<bool> deleteTag(std::string tag);
  runtime::Task<bool> changeSharedPassword(std::string name, std::string id, std::string password);
  runtime::Task<bool> changePersonalHashPassword(std::string id, std::string hash);

  // The main window's sync of the current book from the recent sessions: a 500 ms timer that acts every sixth
  // tick (every 3 s, the first at once). Call once; the timer ends with the model.
  void startSyncTimer();
  runtime::Task<void> syncFromRecentNow();

  void addPeerUpdateListener(std::function<void()> listener);
  void removePeerUpdateListener();

  // AbHost
  int64_t maxPeerOneAb() const override { return maxPeerOneAbValue; }
  std::string currentBookName() const override { return currentName.get(); }
  void saveCache() override;
  void refreshTab() override;
  std::vector<common::rvks::Peer> groupPeers() const override;
  bool isLogin() const override;
  runtime::Task<void> expireLogin() override;
  std::vector<std::string> currentSelectedTags() const override;
  void setCurrentSelectedTags(std::vector<std::string> tags) override;

 private:
  runtime::Task<void> pullList(std::optional<ForcePullAb> force, bool quiet);
  runtime::Task<bool> getPersonalAbGuid(bool quiet);
  runtime::Task<bool> getAbSettings(bool quiet);
  runtime::Task<bool> getSharedAbProfiles(std::vector<AbProfile>& profiles, bool quiet);
  runtime::Task<void> setListPullError(const std::string& error, bool quiet, std::optional<int> status);
  runtime::Task<void> pullNonLegacyAfterChange(std::optional<std::string> name = std::nullopt);
  void trySetCurrentToLast();
  void callPeerUpdateListeners();
  runtime::Task<std::vector<common::rvks::Peer>> getRecentPeers();
  void tick();
  void scheduleReaddCheck(std::vector<std::string> ids);
  runtime::Task<void> readdCheck(std::vector<std::string> ids, std::weak_ptr<bool> alive);
  std::string accessToken();
  // The request answered by the shared rules: the object, the status it came with (none: the request failed).
  struct ListAnswer {
    velmora::Result<nlohmann::ordered_json, std::string> object;
    std::optional<int> status;
  };
  runtime::Task<ListAnswer> postList(std::string path);

  AccountEnv env_;
  UserModel& user_;
  GroupModel* groups_;
  std::vector<std::unique_ptr<BaseAb>> books_;
  std::unique_ptr<DummyAb> dummy_;
  std::vector<std::pair<std::string, std::function<void()>>> peerUpdateListeners_;
  bool pullRunning_ = false;
  bool cacheLoaded_ = false;
  bool syncLock_ = false;
  int64_t timerCounter_ = 0;
  runtime::ScopedTimer syncTimer_;
  std::vector<runtime::ScopedTimer> readdTimers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models

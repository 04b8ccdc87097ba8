#pragma once
// What the logged-in account may reach on the account server: its device groups, users and devices (as peers),
// pulled from three paged lists after every login and current-user refresh, cached in the core for that login
// (`mainSaveGroup`, read back once at start by loadCache), emptied by a logout. UI thread only.
//
// Interface for the screens: observe groupLoading, groupLoadError, deviceGroups, users, peers and the selection
// fields; call pull(force), reset(), loadCache(); add and remove peer-update listeners by name.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velmora/ui/common/rvks/account_records.hpp"
#include "velmora/ui/models/account_env.hpp"
#include "velmora/ui/models/peers.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

class UserModel;

class GroupModel {
 public:
  // The event handed to the window's handlers after each pull, so that the group tab's peer list reloads.
  static constexpr const char* kLoadEvent = "load_group_peers";

  GroupModel(AccountEnv env, UserModel& user);
  GroupModel(const GroupModel&) = delete;
  GroupModel& operator=(const GroupModel&) = delete;

  runtime::Observable<bool> groupLoading{false};
  runtime::Observable<std::string> groupLoadError;
  runtime::Observable<std::vector<common::rvks::DeviceGroupPayload>> deviceGroups;
  runtime::Observable<std::vector<common::rvks::UserPayload>> users;
  runtime::Observable<std::vector<common::rvks::Peer>> peers;
  runtime::Observable<bool> isSelectedDeviceGroup{false};
  runtime::Observable<std::string> selectedAccessibleItemName;
  runtime::Observable<std::string> searchAccessibleItemNameText;
  // The accessible-devices tab's list, reloaded by kLoadEvent from `peers`.
  std::unique_ptr<Peers> peersModel;

  bool initialized() const { return initialized_; }
  int statusCode() const { return statusCode_; }

  runtime::Task<void> pull(bool force = true);
  runtime::Task<void> reset();
  // Once per window, at start: the cached lists of the current login.
  runtime::Task<void> loadCache();

  void addPeerUpdateListener(const std::string& name, std::function<void()> listener);
  void removePeerUpdateListener(const std::string& name);

 private:
  runtime::Task<void> pullLists();
  runtime::Task<void> saveCache();
  void callPeerUpdateListeners();
  std::string accessToken();

  AccountEnv env_;
  UserModel& user_;
  bool initialized_ = false;
  bool cacheLoadedOnce_ = false;
  int statusCode_ = 200;
  std::vector<std::pair<std::string, std::function<void()>>> peerUpdateListeners_;
};

// The device-group cache document, decoded whole (a document with one bad element changes nothing). Outside input
// (the cache file): a fuzz target reads it.
struct GroupCache {
  std::string accessToken;
  std::vector<common::rvks::DeviceGroupPayload> deviceGroups;
  std::vector<common::rvks::UserPayload> users;
  std::vector<common::rvks::Peer> peers;
  bool hasPeers = false;
};
velmora::Result<GroupCache, std::string> read_group_cache(const std::string& text);
std::string write_group_cache(const GroupCache& cache);

}  // namespace velmora::ui::models

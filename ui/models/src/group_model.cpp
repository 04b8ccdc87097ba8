#include "velmora/ui/models/group_model.hpp"

#include <algorithm>
#include <set>

#include "velmora/base/text_case.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/models/user_model.hpp"
#include "velmora/ui/utils/http/account_api.hpp"

namespace velmora::ui::models {

namespace {

using common::rvks::DeviceGroupPayload;
using common::rvks::Peer;
using common::rvks::PeerPayload;
using common::rvks::UserPayload;
using nlohmann::ordered_json;

constexpr const char* kUpgradeTip = "upgrade_parlane_server_pro_to_{1.1.10}_tip";

std::vector<std::pair<std::string, std::string>> list_query(int page, bool accessible) {
  std::vector<std::pair<std::string, std::string>> query{{"current", std::to_string(page)},
                                                         {"pageSize", std::to_string(utils::kPageSize)}};
  if (accessible) {
    query.emplace_back("accessible", "");
    query.emplace_back("status", "1");
  }
  return query;
}

template <class T, class Decode>
velmora::Result<std::vector<T>, std::string> decode_all(const std::vector<ordered_json>& items, Decode decode) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto one = decode(item);
    if (!one) return velmora::err(std::move(one).error());
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

GroupModel::GroupModel(AccountEnv env, UserModel& user) : env_(std::move(env)), user_(user) {
  peersModel = std::make_unique<Peers>(env_.platform, [this] { return peers.get(); }, kLoadEvent, "group peer", env_.log);
}

std::string GroupModel::accessToken() {
  auto token = env_.core->mainGetLocalOption("access_token");
  return token ? *token : std::string();
}

runtime::Task<void> GroupModel::pull(bool force) {
  auto disabled = env_.core->isDisableGroupPanel();
  if (disabled && *disabled) co_return;
  if (!user_.isLogin() || groupLoading.get() || !user_.networkError.get().empty()) co_return;
  if (!force && initialized_) co_return;
  groupLoading.set(true);
  groupLoadError.set(std::string());
  co_await pullLists();
  if (velmora::ascii_lower(groupLoadError.get()).find("disabled") != std::string::npos) {
    users.set({});
    peers.set({});
    deviceGroups.set({});
  }
  groupLoading.set(false);
  initialized_ = true;
  if (env_.handleEvent) env_.handleEvent(nlohmann::json{{"name", kLoadEvent}});
  if (statusCode_ == 401) {
    co_await user_.reset(true);
  } else {
    co_await saveCache();
  }
}

runtime::Task<void> GroupModel::pullLists() {
  auto server_answer = co_await env_.core->mainGetApiServer();
  std::string server;
  if (server_answer) server = *server_answer;
  const utils::HttpHeaderList headers = utils::account_headers(accessToken(), {.bearer = true});
  auto seen = [this](int status) { statusCode_ = status; };
  auto fetch = [&](const char* path, bool accessible, const char* key) {
    return utils::fetch_pages(
        *env_.http, [server, path, accessible](int page) { return utils::query_url(server, path, list_query(page, accessible)); },
        utils::HttpMethod::get, headers, key, seen);
  };

  // Device groups: a failure only logs; what came is kept.
  std::vector<DeviceGroupPayload> groups;
  {
    auto items = co_await fetch("/api/device-group/accessible", false, "name");
    std::string failure;
    if (items) {
      auto decoded = decode_all<DeviceGroupPayload>(*items, DeviceGroupPayload::fromJson);
      if (decoded) {
        groups = std::move(*decoded);
      } else {
        failure = decoded.error();
      }
    } else {
      failure = items.error();
    }
    if (!failure.empty()) env_.debug("get accessible device groups: " + failure);
  }
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  auto fail = [this](const char* what, const std::string& error) {
    env_.debug(std::string(what) + error);
    groupLoadError.set(env_.tr("pull_group_failed_tip") + ": " + env_.tr(error));
  };
  std::vector<UserPayload> new_users;
  {
    auto items = co_await fetch("/api/users", true, "name");
    if (!items) {
      std::string error = items.error();
      if (error == "Admin required!" || error.find("ambiguous column name: status") != std::string::npos) {
        error = kUpgradeTip;
      }
      fail("get accessible users: ", error);
      co_return;
    }
    auto decoded = decode_all<UserPayload>(*items, UserPayload::fromJson);
    if (!decoded) {
      fail("get accessible users: ", decoded.error());
      co_return;
    }
    new_users = std::move(*decoded);
  }
  std::vector<Peer> new_peers;
  {
    auto items = co_await fetch("/api/peers", true, "id");
    if (!items) {
      fail("get accessible peers: ", items.error());
      co_return;
    }
    auto decoded = decode_all<Peer>(*items, [](const ordered_json& item) -> velmora::Result<Peer, std::string> {
      VELMORA_TRY(PeerPayload device, PeerPayload::fromJson(item));
      return PeerPayload::toPeer(device);
    });
    if (!decoded) {
      fail("get accessible peers: ", decoded.error());
      co_return;
    }
    new_peers = std::move(*decoded);
  }

  deviceGroups.set(std::move(groups));
  const std::string me = user_.userName.get();
  auto mine = std::find_if(new_users.begin(), new_users.end(), [&](const UserPayload& u) { return u.name == me; });
  if (mine != new_users.end()) std::rotate(new_users.begin(), mine, mine + 1);
  users.set(std::move(new_users));
  const std::string& selected = selectedAccessibleItemName.get();
  const bool known =
      std::any_of(users.get().begin(), users.get().end(), [&](const UserPayload& u) { return u.name == selected; }) ||
      std::any_of(deviceGroups.get().begin(), deviceGroups.get().end(),
                  [&](const DeviceGroupPayload& g) { return g.name == selected; });
  if (!known) selectedAccessibleItemName.set(std::string());
  std::set<std::string> online;
  for (const Peer& peer : peers.get()) {
    if (peer.online) online.insert(peer.id);
  }
  for (Peer& peer : new_peers) peer.online = online.count(peer.id) > 0;
  peers.set(std::move(new_peers));
  groupLoadError.set(std::string());
  callPeerUpdateListeners();
}

runtime::Task<void> GroupModel::saveCache() {
  GroupCache cache{accessToken(), deviceGroups.get(), users.get(), peers.get(), true};
  auto saved = co_await env_.core->mainSaveGroup(write_group_cache(cache));
  if (!saved) env_.debug("group save:" + saved.error().message);
}

runtime::Task<void> GroupModel::reset() {
  initialized_ = false;
  groupLoadError.set(std::string());
  deviceGroups.set({});
  users.set({});
  peers.set({});
  selectedAccessibleItemName.set(std::string());
  (void)co_await env_.core->mainClearGroup();
}

runtime::Task<void> GroupModel::loadCache() {
  if (cacheLoadedOnce_ || groupLoading.get() || initialized_) co_return;
  cacheLoadedOnce_ = true;
  const std::string token = accessToken();
  if (token.empty()) co_return;
  auto text = co_await env_.core->mainLoadGroup();
  if (groupLoading.get()) co_return;
  if (!text) {
    env_.debug("load group cache: " + text.error().message);
    co_return;
  }
  if (text->empty()) co_return;
  auto cache = read_group_cache(*text);
  if (!cache) {
    env_.debug("load group cache: " + cache.error());
    co_return;
  }
  if (cache->accessToken != token) co_return;
  deviceGroups.set(std::move(cache->deviceGroups));
  users.set(std::move(cache->users));
  for (Peer& peer : cache->peers) peer.online = false;
  peers.set(std::move(cache->peers));
  if (cache->hasPeers) callPeerUpdateListeners();
}

void GroupModel::addPeerUpdateListener(const std::string& name, std::function<void()> listener) {
  for (auto& [known, action] : peerUpdateListeners_) {
    if (known == name) {
      action = std::move(listener);
      return;
    }
  }
  peerUpdateListeners_.emplace_back(name, std::move(listener));
}

void GroupModel::removePeerUpdateListener(const std::string& name) {
  std::erase_if(peerUpdateListeners_, [&](const auto& entry) { return entry.first == name; });
}

void GroupModel::callPeerUpdateListeners() {
  const auto listeners = peerUpdateListeners_;  // a listener may remove itself
  for (const auto& [name, action] : listeners) action();
}

velmora::Result<GroupCache, std::string> read_group_cache(const std::string& text) {
  const ordered_json document = ordered_json::parse(text, nullptr, false);
  if (!document.is_object()) return velmora::err(std::string("the cache is not a JSON object"));
  GroupCache cache;
  if (auto token = document.find("access_token"); token != document.end() && token->is_string()) {
    cache.accessToken = token->get<std::string>();
  }
  if (auto groups = document.find("device_groups"); groups != document.end() && groups->is_array()) {
    for (const auto& item : *groups) {
      auto group = DeviceGroupPayload::fromJson(item);
      if (!group) return velmora::err("a device group: " + group.error());
      cache.deviceGroups.push_back(std::move(*group));
    }
  }
  if (auto list = document.find("users"); list != document.end() && list->is_array()) {
    for (const auto& item : *list) {
      auto user = UserPayload::fromJson(item);
      if (!user) return velmora::err("a user: " + user.error());
      cache.users.push_back(std::move(*user));
    }
  }
  if (auto list = document.find("peers"); list != document.end() && list->is_array()) {
    cache.hasPeers = true;
    for (const auto& item : *list) {
      auto peer = Peer::fromJson(item);
      if (!peer) return velmora::err("a peer: " + peer.error());
      cache.peers.push_back(std::move(*peer));
    }
  }
  return cache;
}

std::string write_group_cache(const GroupCache& cache) {
  ordered_json document;
  document["access_token"] = cache.accessToken;
  document["device_groups"] = ordered_json::array();
  for (const auto& group : cache.deviceGroups) document["device_groups"].push_back(group.toGroupCacheJson());
  document["users"] = ordered_json::array();
  for (const auto& user : cache.users) document["users"].push_back(user.toGroupCacheJson());
  document["peers"] = ordered_json::array();
  for (const auto& peer : cache.peers) document["peers"].push_back(peer.toGroupCacheJson());
  return document.dump();
}

}  // namespace velmora::ui::models

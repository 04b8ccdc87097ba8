#include "velmora/ui/models/ab_model.hpp"

#include <algorithm>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/models/group_model.hpp"
#include "velmora/ui/models/user_model.hpp"
#include "velmora/ui/utils/http/account_api.hpp"

namespace velmora::ui::models {

namespace {

using common::rvks::Peer;
using nlohmann::ordered_json;
using utils::HttpMethod;

constexpr std::chrono::milliseconds kSyncTick{500};
constexpr std::chrono::milliseconds kReaddCheckDelay{2000};
constexpr const char* kLoadAbEvent = "load_address_book_peers";

std::string text_or_empty(const bridge::CoreResult<std::string>& answer) { return answer ? *answer : std::string(); }

ordered_json cache_entry(const std::string& guid, const BaseAb& book) {
  ordered_json entry;
  entry["guid"] = guid;
  entry["name"] = book.name();
  entry["tags"] = book.tags.get();
  entry["peers"] = ordered_json::array();
  for (const Peer& peer : book.peers.get()) entry["peers"].push_back(peer.toCustomJson(book.isPersonal()));
  entry["tag_colors"] = ordered_json(book.tagColors.get()).dump();
  return entry;
}

}  // namespace

velmora::Result<AbCache, std::string> read_ab_cache(const std::string& text) {
  const ordered_json document = ordered_json::parse(text, nullptr, false);
  if (!document.is_object()) return velmora::err(std::string("the cache is not a JSON object"));
  AbCache cache;
  if (auto token = document.find("access_token"); token != document.end() && token->is_string()) {
    cache.accessToken = token->get<std::string>();
  }
  auto entries = document.find("ab_entries");
  if (entries == document.end() || !entries->is_array()) return cache;
  for (const auto& item : *entries) {
    if (!item.is_object()) continue;
    AbCacheEntry entry;
    auto name = item.find("name");
    auto guid = item.find("guid");
    if (name == item.end() || !name->is_string()) continue;
    entry.name = name->get<std::string>();
    if (entry.name != kLegacyAbName) {
      if (guid == item.end() || !guid->is_string()) continue;
      entry.guid = guid->get<std::string>();
    }
    if (auto list = item.find("tags"); list != item.end() && list->is_array()) {
      for (const auto& tag : *list) {
        if (!tag.is_string()) return velmora::err(std::string("a tag is not text"));
        entry.tags.push_back(tag.get<std::string>());
      }
    }
    if (auto list = item.find("peers"); list != item.end() && list->is_array()) {
      for (const auto& one : *list) {
        auto peer = Peer::fromJson(one);
        if (!peer) return velmora::err("a peer: " + peer.error());
        entry.peers.push_back(std::move(*peer));
      }
    }
    if (auto colours = item.find("tag_colors"); colours != item.end() && colours->is_string()) {
      const ordered_json object = ordered_json::parse(colours->get<std::string>(), nullptr, false);
      if (!object.is_object()) return velmora::err(std::string("\"tag_colors\" is not a JSON object"));
      for (const auto& [tag, colour] : object.items()) {
        if (!colour.is_number_integer()) return velmora::err(std::string("a tag colour is not an integer"));
        entry.tagColors[tag] = colour.get<int64_t>();
      }
    }
    std::erase_if(cache.entries, [&](const AbCacheEntry& e) { return e.name == entry.name; });
    cache.entries.push_back(std::move(entry));
  }
  return cache;
}

AbModel::AbModel(AccountEnv env, UserModel& user, GroupModel* groups)
    : env_(std::move(env)), user_(user), groups_(groups), dummy_(std::make_unique<DummyAb>(env_, *this)) {
  peersModel = std::make_unique<Peers>(env_.platform, [this] { return current().peers.get(); }, kLoadAbEvent,
                                       "address book peer", env_.log);
  sortTags.set(shouldSortTags());
  filterByIntersection.set(filterAbTagByIntersection());
}

AbModel::~AbModel() { *alive_ = false; }

std::string AbModel::accessToken() { return text_or_empty(env_.core->mainGetLocalOption("access_token")); }

BaseAb* AbModel::book(const std::string& name) {
  for (auto& b : books_) {
    if (b->name() == name) return b.get();
  }
  return nullptr;
}

BaseAb& AbModel::current() {
  BaseAb* found = book(currentName.get());
  return found ? *found : *dummy_;
}

std::vector<std::string> AbModel::addressBookNames() const {
  std::vector<std::string> names;
  for (const auto& b : books_) names.push_back(b->name());
  return names;
}

std::vector<std::string> AbModel::addressBooksCanWrite() const {
  std::vector<std::string> names;
  for (const auto& b : books_) {
    if (b->canWrite()) names.push_back(b->name());
  }
  return names;
}

std::vector<Peer> AbModel::allPeers() const {
  std::vector<Peer> all;
  for (const auto& b : books_) all.insert(all.end(), b->peers.get().begin(), b->peers.get().end());
  return all;
}

bool AbModel::idContainByCurrent(const std::string& id) { return find(id).has_value(); }

std::vector<std::string> AbModel::idExistIn(const std::string& id) const {
  std::vector<std::string> names;
  for (const auto& b : books_) {
    const auto& list = b->peers.get();
    if (std::any_of(list.begin(), list.end(), [&](const Peer& p) { return p.id == id; })) names.push_back(b->name());
  }
  return names;
}

std::optional<Peer> AbModel::find(const std::string& id) {
  const auto& list = current().peers.get();
  auto found = std::find_if(list.begin(), list.end(), [&](const Peer& p) { return p.id == id; });
  if (found == list.end()) return std::nullopt;
  return *found;
}

std::string AbModel::getPeerNote(const std::string& id) {
  auto peer = find(id);
  return peer ? peer->note : std::string();
}

std::vector<std::string> AbModel::getPeerTags(const std::string& id) {
  auto peer = find(id);
  return peer ? peer->tags : std::vector<std::string>{};
}

int64_t AbModel::getCurrentAbTagColor(const std::string& tag) {
  if (tag == "Untagged") return 0xFF0071FF;
  const auto& colours = current().tagColors.get();
  if (auto found = colours.find(tag); found != colours.end()) return found->second;
  return current().pickColour(tag);
}

bool AbModel::isCurrentAbFull() {
  BaseAb& book_now = current();
  int64_t limit = 0;
  if (auto* legacy = dynamic_cast<LegacyAb*>(&book_now)) {
    limit = legacy->licensedDevices;
  } else if (dynamic_cast<Ab*>(&book_now) != nullptr) {
    limit = maxPeerOneAbValue;
  }
  const bool full = limit > 0 && static_cast<int64_t>(book_now.peers.get().size()) >= limit;
  if (full && env_.showError) env_.showError(env_.tr("exceed_max_devices"));
  return full;
}

std::optional<std::string> AbModel::getdefaultSharedPassword() {
  auto* shared = dynamic_cast<Ab*>(&current());
  if (shared == nullptr || shared->isPersonal() || !shared->profile().info) return std::nullopt;
  const auto& info = *shared->profile().info;
  if (!info.is_object()) return std::nullopt;
  auto password = info.find("password");
  if (password == info.end() || !password->is_string() || password->get<std::string>().empty()) return std::nullopt;
  return password->get<std::string>();
}

void AbModel::unsetSelectedTags() { current().selectedTags.set({}); }

void AbModel::clearPullErrors() {
  listPullError.set(std::string());
  current().pullError.set(std::string());
}

bool AbModel::shouldSyncAb() { return env_.core->mainGetLocalOption("sync-ab-with-recent-sessions").value_or("") == "Y"; }
bool AbModel::shouldSortTags() { return env_.core->mainGetLocalOption("sync-ab-tags").value_or("") == "Y"; }
bool AbModel::filterAbTagByIntersection() {
  return env_.core->mainGetLocalOption("filter-ab-by-intersection").value_or("") == "Y";
}

runtime::Task<void> AbModel::setShouldAsync(bool on, bool customClient) {
  std::string value;
  if (on) {
    value = "Y";
  } else if (customClient) {
    value = "N";
  }
  (void)co_await env_.core->mainSetLocalOption(std::string("sync-ab-with-recent-sessions"), value);
  syncAllFromRecent = true;
  timerCounter_ = 0;
}

bool AbModel::isLogin() const { return user_.isLogin(); }

runtime::Task<void> AbModel::expireLogin() { co_await user_.reset(true); }

std::vector<Peer> AbModel::groupPeers() const { return groups_ ? groups_->peers.get() : std::vector<Peer>{}; }

std::vector<std::string> AbModel::currentSelectedTags() const {
  for (const auto& b : books_) {
    if (b->name() == currentName.get()) return b->selectedTags.get();
  }
  return {};
}

void AbModel::setCurrentSelectedTags(std::vector<std::string> tags) { current().selectedTags.set(std::move(tags)); }

void AbModel::refreshTab() {
  if (env_.handleEvent) env_.handleEvent(nlohmann::json{{"name", kLoadAbEvent}});
}

void AbModel::callPeerUpdateListeners() {
  const auto listeners = peerUpdateListeners_;
  for (const auto& [name, action] : listeners) action();
}

void AbModel::addPeerUpdateListener(std::function<void()> listener) {
  removePeerUpdateListener();
  peerUpdateListeners_.emplace_back("AllPeersLoader", std::move(listener));
}

void AbModel::removePeerUpdateListener() {
  std::erase_if(peerUpdateListeners_, [](const auto& entry) { return entry.first == "AllPeersLoader"; });
}

runtime::Task<AbModel::ListAnswer> AbModel::postList(std::string path_and_query) {
  auto server = co_await env_.core->mainGetApiServer();
  const std::string url = text_or_empty(server) + path_and_query;
  auto headers = utils::account_headers(accessToken(), {.bearer = true, .json = true, .emptyBody = true});
  auto answer = co_await env_.http->sendRequest(url, HttpMethod::post, std::move(headers));
  if (!answer) co_return ListAnswer{velmora::err(std::move(answer).error()), std::nullopt};
  co_return ListAnswer{utils::read_object_answer(*answer), answer->status};
}

runtime::Task<void> AbModel::setListPullError(const std::string& error, bool quiet, std::optional<int> status) {
  if (!quiet) listPullError.set(env_.tr("pull_ab_failed_tip") + ": " + env_.tr(error));
  if (status == 401) co_await user_.reset(true);
}

runtime::Task<bool> AbModel::getPersonalAbGuid(bool quiet) {
  ListAnswer answer = co_await postList("/api/ab/personal");
  if (answer.status == 404) {
    env_.debug("HTTP 404, current api server is legacy mode");
    co_return true;
  }
  if (!answer.object) {
    env_.debug("get personal ab err: " + answer.object.error());
    co_await setListPullError(answer.object.error(), quiet, answer.status);
    co_return false;
  }
  auto guid = answer.object->find("guid");
  if (guid != answer.object->end() && guid->is_string()) personalAbGuid = guid->get<std::string>();
  co_return true;
}

runtime::Task<bool> AbModel::getAbSettings(bool quiet) {
  ListAnswer answer = co_await postList("/api/ab/settings");
  if (answer.status == 404) {
    env_.debug("HTTP 404, api server doesn't support shared address book");
    co_return false;
  }
  if (!answer.object) {
    env_.debug("get ab settings err: " + answer.object.error());
    co_await setListPullError(answer.object.error(), quiet, answer.status);
    co_return false;
  }
  auto limit = answer.object->find("max_peer_one_ab");
  maxPeerOneAbValue = limit != answer.object->end() && limit->is_number_integer() ? limit->get<int64_t>() : 0;
  co_return true;
}

runtime::Task<bool> AbModel::getSharedAbProfiles(std::vector<AbProfile>& profiles, bool quiet) {
  std::optional<int64_t> total;
  for (int page = 1;; ++page) {
    const std::string query = "/api/ab/shared/profiles?current=" + std::to_string(page) + "&pageSize=100";
    ListAnswer answer = co_await postList(query);
    if (answer.status == 404) {
      env_.debug("HTTP 404, api server doesn't support shared address book");
      co_return false;
    }
    if (!answer.object) {
      env_.debug("_getSharedAbProfiles err: " + answer.object.error());
      co_await setListPullError(answer.object.error(), quiet, answer.status);
      co_return false;
    }
    auto found_total = answer.object->find("total");
    if (found_total == answer.object->end()) break;
    if (!total && found_total->is_number_integer()) total = found_total->get<int64_t>();
    auto data = answer.object->find("data");
    std::size_t brought = 0;
    if (data != answer.object->end() && data->is_array()) {
      for (const auto& item : *data) {
        if (!item.is_object()) continue;
        auto text = [&](const char* member) {
          auto m = item.find(member);
          return m != item.end() && m->is_string() ? m->get<std::string>() : std::string();
        };
        AbProfile profile{text("guid"), text("name"), text("owner"), std::nullopt, 0};
        if (auto info = item.find("info"); info != item.end()) profile.info = *info;
        if (auto rule = item.find("rule"); rule != item.end() && rule->is_number_integer()) {
          profile.rule = rule->get<int64_t>();
        }
        ++brought;
        auto same = std::find_if(profiles.begin(), profiles.end(), [&](const AbProfile& p) { return p.name == profile.name; });
        if (same != profiles.end()) {
          *same = std::move(profile);
        } else {
          profiles.push_back(std::move(profile));
        }
      }
    }
    // A total the server never delivers would be asked for forever: a page with nothing ends it.
    if (brought == 0) break;
    if (total && static_cast<int64_t>(page) * utils::kPageSize >= *total) break;
  }
  co_return true;
}

runtime::Task<void> AbModel::pullAb(std::optional<ForcePullAb> force, bool quiet) {
  auto disabled = env_.core->isDisableAb();
  if (disabled && *disabled) co_return;
  if (!user_.isLogin() || !user_.networkError.get().empty() || pullRunning_) co_return;
  if (!force && pulledOnce) co_return;
  pullRunning_ = true;
  listPullError.set(std::string());
  current().pullError.set(std::string());
  co_await pullList(force, quiet);
  refreshTab();
  pullRunning_ = false;
  pulledOnce = true;
}

runtime::Task<void> AbModel::pullList(std::optional<ForcePullAb> force, bool quiet) {
  if (!force && listInitialized && current().initialized) co_return;
  env_.debug(std::string("pullAb, force: ") +
             (!force ? "null" : *force == ForcePullAb::listAndCurrent ? "ForcePullAb.listAndCurrent" : "ForcePullAb.current") +
             ", quiet: " + (quiet ? "true" : "false"));
  if (!listInitialized || force == ForcePullAb::listAndCurrent) {
    personalAbGuid.reset();
    if (!co_await getPersonalAbGuid(quiet)) co_return;
    const bool legacy_only = !personalAbGuid.has_value();
    if (!legacy_only && maxPeerOneAbValue == 0) (void)co_await getAbSettings(quiet);
    if (legacy_only) {
      std::erase_if(books_, [](const auto& b) { return b->name() != kLegacyAbName; });
      if (!book(kLegacyAbName)) books_.push_back(std::make_unique<LegacyAb>(env_, *this));
    } else {
      env_.debug("pull ab list");
      std::vector<AbProfile> profiles{AbProfile{*personalAbGuid, kPersonalAbName, user_.userName.get(), std::nullopt, 1}};
      (void)co_await getSharedAbProfiles(profiles, quiet);
      std::erase_if(books_, [&](const auto& b) {
        return std::none_of(profiles.begin(), profiles.end(), [&](const AbProfile& p) { return p.name == b->name(); });
      });
      for (const AbProfile& profile : profiles) {
        if (BaseAb* existing = book(profile.name)) {
          if (auto* per_entry = dynamic_cast<Ab*>(existing)) per_entry->setSharedProfile(profile);
        } else {
          books_.push_back(std::make_unique<Ab>(env_, *this, profile, profile.guid == *personalAbGuid));
        }
      }
    }
    usesLegacyAb.set(legacy_only);
    if (!listInitialized) {
      listInitialized = true;
      trySetCurrentToLast();
    }
    // The choice of the current book runs on while its book is pulled: the book's guard makes the pull below
    // return at once when the choice already started one. It is awaited last, so that it ends with this pull.
    runtime::Task<void> naming;
    if (!book(currentName.get())) naming = setCurrentName(legacy_only ? kLegacyAbName : kPersonalAbName);
    co_await current().pullAb(quiet);
    if (naming.valid()) co_await std::move(naming);
    BaseAb* personal = book(kPersonalAbName);
    if (!current().isPersonal() && personal != nullptr && !personal->initialized) co_await personal->pullAb(quiet);
  } else if (!current().initialized || force == ForcePullAb::current) {
    co_await current().pullAb(quiet);
  }
  callPeerUpdateListeners();
  if (listInitialized && current().initialized) saveCache();
}

void AbModel::trySetCurrentToLast() {
  auto last = env_.core->getLocalUiOption("current-ab-name");
  if (last && book(*last)) currentName.set(*last);
}

runtime::Task<void> AbModel::setCurrentName(std::string name) {
  const std::string old = currentName.get();
  if (book(name)) {
    currentName.set(name);
  } else if (book(kPersonalAbName)) {
    currentName.set(kPersonalAbName);
  } else if (book(kLegacyAbName)) {
    currentName.set(kLegacyAbName);
  } else {
    currentName.set(std::string());
  }
  if (!current().initialized) co_await current().pullAb(false);
  refreshTab();
  if (currentName.get() != old) {
    syncAllFromRecent = true;
    saveCache();
  }
}

void AbModel::saveCache() {
  ordered_json document;
  document["access_token"] = accessToken();
  document["ab_entries"] = ordered_json::array();
  for (const auto& b : books_) {
    if (!b->isPersonal() && b->name() != currentName.get()) continue;
    const auto* per_entry = dynamic_cast<const Ab*>(b.get());
    document["ab_entries"].push_back(cache_entry(per_entry ? per_entry->profile().guid : std::string(), *b));
  }
  runtime::start_detached([](bridge::ParlaneImpl* core, std::string text, AccountEnv env) -> runtime::Task<void> {
    auto saved = co_await core->mainSaveAb(text);
    if (!saved) env.debug("ab save:" + saved.error().message);
  }(env_.core, document.dump(), env_));
}

runtime::Task<void> AbModel::loadCache() {
  if (cacheLoaded_ || current().loading.get()) co_return;
  cacheLoaded_ = true;
  const std::string token = accessToken();
  if (token.empty()) co_return;
  auto text = co_await env_.core->mainLoadAb();
  if (current().loading.get()) co_return;
  if (!text) {
    env_.debug("load ab cache: " + text.error().message);
    co_return;
  }
  auto cache = read_ab_cache(*text);
  if (!cache) {
    env_.debug("load ab cache: " + cache.error());
    co_return;
  }
  if (cache->accessToken != token) co_return;
  // The stored cache stays: a second start without the server finds it again (only a logout or a 401 deletes it).
  books_.clear();
  currentName.set(std::string());
  listPullError.set(std::string());
  pulledOnce = false;
  for (AbCacheEntry& entry : cache->entries) {
    std::unique_ptr<BaseAb> made;
    if (entry.name == kLegacyAbName) {
      made = std::make_unique<LegacyAb>(env_, *this);
    } else {
      made = std::make_unique<Ab>(env_, *this, AbProfile{entry.guid, entry.name, "", std::nullopt, 1},
                                  entry.name == kPersonalAbName);
    }
    made->tags.set(std::move(entry.tags));
    made->peers.set(std::move(entry.peers));
    made->tagColors.set(std::move(entry.tagColors));
    books_.push_back(std::move(made));
  }
  usesLegacyAb.set(book(kLegacyAbName) != nullptr);
  trySetCurrentToLast();
  if (currentName.get().empty() && !books_.empty()) currentName.set(books_.front()->name());
  callPeerUpdateListeners();
}

runtime::Task<void> AbModel::reset() {
  env_.debug("reset ab model");
  books_.clear();
  currentName.set(std::string());
  listPullError.set(std::string());
  pulledOnce = false;
  (void)co_await env_.core->mainClearAb();
  listInitialized = false;
}

runtime::Task<void> AbModel::pullNonLegacyAfterChange(std::optional<std::string> name) {
  BaseAb* target = name ? book(*name) : &current();
  if (target == nullptr || target->isLegacy() || target == dummy_.get()) co_return;
  co_await target->pullAb(true);
}

runtime::Task<std::optional<std::string>> AbModel::addPeersTo(std::vector<ordered_json> peer_objects,
                                                              std::string name) {
  BaseAb* target = book(name);
  if (target == nullptr) co_return "no such addressbook: " + name;
  // No peer arrives with a tag its book does not have.
  for (ordered_json& object : peer_objects) target->removeNonExistentTags(object);
  auto answer = co_await target->addPeers(std::move(peer_objects));
  co_await pullNonLegacyAfterChange(name);
  if (name == currentName.get()) refreshTab();
  syncAllFromRecent = true;
  saveCache();
  co_return answer;
}

runtime::Task<std::optional<std::string>> AbModel::addIdToCurrent(std::string id, std::string alias,
                                                                  std::string password,
                                                                  std::vector<std::string> tag_names,
                                                                  std::string note) {
  if (idContainByCurrent(id)) co_return id + " already exists in address book " + currentName.get();
  ordered_json peer;
  peer["id"] = id;
  peer["alias"] = alias;
  peer["tags"] = tag_names;
  if (!password.empty()) peer["password"] = password;
  if (!note.empty()) peer["note"] = note;
  std::vector<ordered_json> list;
  list.push_back(std::move(peer));
  auto answer = co_await addPeersTo(std::move(list), currentName.get());
  syncAllFromRecent = true;
  co_return answer;
}

runtime::Task<bool> AbModel::changeTagForPeers(std::vector<std::string> ids, std::vector<std::string> tag_names) {
  const bool done = co_await current().changeTagForPeers(std::move(ids), std::move(tag_names));
  co_await pullNonLegacyAfterChange();
  refreshTab();
  saveCache();
  co_return done;
}

runtime::Task<bool> AbModel::changeAlias(std::string id, std::string alias) {
  const bool done = co_await current().changeAlias(std::move(id), std::move(alias));
  co_await pullNonLegacyAfterChange();
  refreshTab();
  saveCache();
  co_return done;
}

runtime::Task<bool> AbModel::changeNote(std::string id, std::string note) {
  const bool done = co_await current().changeNote(std::move(id), std::move(note));
  co_await pullNonLegacyAfterChange();
  refreshTab();
  saveCache();
  co_return done;
}

runtime::Task<bool> AbModel::deletePeers(std::vector<std::string> ids) {
  const bool done = co_await current().deletePeers(ids);
  co_await pullNonLegacyAfterChange();
  refreshTab();
  saveCache();
  if (usesLegacyAb.get() && current().isPersonal()) scheduleReaddCheck(std::move(ids));
  callPeerUpdateListeners();
  co_return done;
}

// A deleted peer that is still a recent session comes back with the next sync of the legacy book: say so once,
// and let that sync read every recent session.
void AbModel::scheduleReaddCheck(std::vector<std::string> ids) {
  std::erase_if(readdTimers_, [](const runtime::ScopedTimer& timer) { return !timer.pending(); });
  std::weak_ptr<bool> alive = alive_;
  readdTimers_.emplace_back(env_.scheduler->post_after(kReaddCheckDelay, [this, alive, ids = std::move(ids)]() mutable {
    if (alive.lock()) runtime::start_detached(readdCheck(std::move(ids), alive));
  }));
}

runtime::Task<void> AbModel::readdCheck(std::vector<std::string> ids, std::weak_ptr<bool> alive) {
  if (!shouldSyncAb()) co_return;
  for (const std::string& id : ids) {
    auto asked = env_.core->mainPeerExists(id);
    auto exists = co_await asked;
    if (!alive.lock()) co_return;
    if (exists && *exists) {
      if (env_.showToast) env_.showToast(env_.tr("synced_peer_readded_tip"));
      syncAllFromRecent = true;
      co_return;
    }
  }
}

runtime::Task<bool> AbModel::addTags(std::vector<std::string> tag_names) {
  const bool done = co_await current().addTags(std::move(tag_names), TagColors{});
  co_await pullNonLegacyAfterChange();
  saveCache();
  co_return done;
}

runtime::Task<bool> AbModel::renameTag(std::string old_name, std::string new_name) {
  const bool done = co_await current().renameTag(old_name, new_name);
  co_await pullNonLegacyAfterChange();
  current().selectedTags.update([&](std::vector<std::string>& selected) {
    std::replace(selected.begin(), selected.end(), old_name, new_name);
  });
  saveCache();
  co_return done;
}

runtime::Task<bool> AbModel::setTagColor(std::string tag, int64_t colour) {
  const bool done = co_await current().setTagColor(std::move(tag), colour);
  co_await pullNonLegacyAfterChange();
  saveCache();
  co_return done;
}

runtime::Task<bool> AbModel::deleteTag(std::string tag) {
  const bool done = co_await current().deleteTag(std::move(tag));
  co_await pullNonLegacyAfterChange();
  saveCache();
  co_return done;
}

runtime::Task<bool> AbModel::changeSharedPassword(std::string name, std::string id, std::string password) {
  BaseAb* target = book(name);
  if (target == nullptr) co_return false;
  const bool done = co_await target->changeSharedPassword(std::move(id), std::move(password));
  co_await pullNonLegacyAfterChange(name);
  saveCache();
  co_return done;
}

runtime::Task<bool> AbModel::changePersonalHashPassword(std::string id, std::string hash) {
  BaseAb* target = book(kPersonalAbName);
  if (target == nullptr) target = book(kLegacyAbName);
  if (target == nullptr) co_return false;
  const std::string name = target->name();
  const bool done = co_await target->changePersonalHashPassword(std::move(id), std::move(hash));
  co_await pullNonLegacyAfterChange(name);
  saveCache();
  co_return done;
}

runtime::Task<std::vector<Peer>> AbModel::getRecentPeers() {
  std::string filter = "[]";
  if (syncAllFromRecent) {
    syncAllFromRecent = false;
  } else {
    auto stored = co_await env_.core->mainGetNewStoredPeers();
    if (!stored || stored->empty()) co_return std::vector<Peer>{};
    const ordered_json ids = ordered_json::parse(*stored, nullptr, false);
    if (!ids.is_array()) {
      env_.debug("getRecentPeers: the new stored peers are not a JSON array");
      co_return std::vector<Peer>{};
    }
    ordered_json texts = ordered_json::array();
    for (const auto& id : ids) texts.push_back(utils::error_text(id));
    if (texts.empty()) co_return std::vector<Peer>{};
    filter = texts.dump();
  }
  auto records = co_await env_.core->mainLoadRecentPeersForAb(filter);
  if (!records || records->empty()) co_return std::vector<Peer>{};
  const ordered_json list = ordered_json::parse(*records, nullptr, false);
  if (!list.is_array()) {
    env_.debug("getRecentPeers: the recent sessions are not a JSON array");
    co_return std::vector<Peer>{};
  }
  std::vector<Peer> out;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto peer = Peer::fromJson(item);
    if (peer) out.push_back(std::move(*peer));
  }
  co_return out;
}

runtime::Task<void> AbModel::syncFromRecentNow() {
  if (syncLock_) co_return;
  syncLock_ = true;
  if (shouldSyncAb()) {
    std::vector<Peer> recents = co_await getRecentPeers();
    if (!recents.empty()) {
      env_.debug("sync from recent, len: " + std::to_string(recents.size()));
      BaseAb& book_now = current();
      if (&book_now != dummy_.get() && book_now.canWrite() && book_now.initialized) {
        co_await book_now.syncFromRecent(std::move(recents));
      }
    }
  }
  syncLock_ = false;
}

void AbModel::tick() {
  const int64_t count = timerCounter_++;
  if (count % 6 == 0 && user_.isLogin() && listInitialized && current().initialized && current().canWrite()) {
    runtime::start_detached(syncFromRecentNow());
  }
  std::weak_ptr<bool> alive = alive_;
  syncTimer_ = runtime::ScopedTimer(env_.scheduler->post_after(kSyncTick, [this, alive] {
    if (alive.lock()) tick();
  }));
}

void AbModel::startSyncTimer() {
  std::weak_ptr<bool> alive = alive_;
  syncTimer_ = runtime::ScopedTimer(env_.scheduler->post_after(kSyncTick, [this, alive] {
    if (alive.lock()) tick();
  }));
}

}  // namespace velmora::ui::models

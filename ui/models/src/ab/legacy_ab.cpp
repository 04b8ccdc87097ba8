#include "velmora/ui/models/ab/legacy_ab.hpp"

#include <algorithm>
#include <set>

#include "velmora/base/text_case.hpp"
#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/utils/http/account_api.hpp"

namespace velmora::ui::models {

namespace {

using common::rvks::Peer;
using nlohmann::ordered_json;
using utils::HttpMethod;

void merge(const Peer& fresh, Peer& p) {
  if (!fresh.hash.empty()) p.hash = fresh.hash;
  if (!fresh.username.empty()) p.username = fresh.username;
  if (!fresh.hostname.empty()) p.hostname = fresh.hostname;
  if (!fresh.platform.empty()) p.platform = fresh.platform;
  if (p.alias.empty()) p.alias = fresh.alias;
}

std::string server_of(const bridge::CoreResult<std::string>& answer) { return answer ? *answer : std::string(); }

bool sync_equal(const Peer& a, const Peer& b) {
  return a.hash == b.hash && a.username == b.username && a.platform == b.platform && a.hostname == b.hostname &&
         a.alias == b.alias;
}

std::string push_body(const std::string& document) {
  ordered_json body;
  body["data"] = document;
  return body.dump();
}

}  // namespace

void LegacyAb::colourUncoloured(TagColors& colours) const {
  for (const std::string& tag : tags.get()) {
    if (colours.count(tag)) continue;
    std::vector<common::Argb> used;
    for (const auto& [name, colour] : colours) used.push_back(static_cast<common::Argb>(colour));
    colours[tag] = static_cast<int64_t>(common::str2color2(std::string_view(tag), used));
  }
}

std::string LegacyAb::serialize() {
  ordered_json document;
  document["tags"] = tags.get();
  document["peers"] = ordered_json::array();
  for (const Peer& peer : peers.get()) document["peers"].push_back(peer.toCustomJson(true));
  TagColors colours = tagColors.get();
  colourUncoloured(colours);
  tagColors.set(colours);
  document["tag_colors"] = ordered_json(colours).dump();
  return document.dump();
}

velmora::Result<void, std::string> LegacyAb::deserialize(const ordered_json& document) {
  if (!document.is_object()) return velmora::err(std::string("the book is not a JSON object"));
  std::vector<std::string> new_tags;
  if (auto list = document.find("tags"); list != document.end() && list->is_array()) {
    for (const auto& tag : *list) {
      if (!tag.is_string()) return velmora::err(std::string("a tag is not text"));
      new_tags.push_back(tag.get<std::string>());
    }
  }
  std::vector<Peer> new_peers;
  if (auto list = document.find("peers"); list != document.end() && list->is_array()) {
    for (const auto& item : *list) {
      auto peer = Peer::fromJson(item);
      if (!peer) return velmora::err("a peer: " + peer.error());
      new_peers.push_back(std::move(*peer));
    }
  }
  // The licence caps what the book shows: the first ones are kept.
  if (licensedDevices > 0 && static_cast<int64_t>(new_peers.size()) > licensedDevices) {
    new_peers.resize(static_cast<std::size_t>(licensedDevices));
  }
  TagColors colours;
  if (auto text = document.find("tag_colors"); text != document.end() && text->is_string()) {
    const ordered_json object = ordered_json::parse(text->get<std::string>(), nullptr, false);
    if (!object.is_object()) return velmora::err(std::string("\"tag_colors\" is not a JSON object"));
    for (const auto& [name, colour] : object.items()) {
      if (!colour.is_number_integer()) return velmora::err(std::string("a tag colour is not an integer"));
      colours[name] = colour.get<int64_t>();
    }
  }
  std::set<std::string> online;
  for (const Peer& peer : peers.get()) {
    if (peer.online) online.insert(peer.id);
  }
  for (Peer& peer : new_peers) peer.online = online.count(peer.id) > 0;
  tags.set(std::move(new_tags));
  peers.set(std::move(new_peers));
  colourUncoloured(colours);
  tagColors.set(std::move(colours));
  return {};
}

namespace {

// The legacy book's answer: what it says, read outside the coroutine (gcc 12 mishandles some temporaries there).
struct LegacyRead {
  enum class Kind { kEmptyBook, kUnchanged, kFailed, kBook } kind = Kind::kUnchanged;
  std::string failure;
  std::optional<int64_t> licensed;
  ordered_json document;  // null: nothing to load
};

LegacyRead read_legacy_answer(const utils::HttpAnswer& answer) {
  LegacyRead out;
  if (velmora::ascii_lower(answer.body) == "null") {
    out.kind = LegacyRead::Kind::kEmptyBook;
    return out;
  }
  if (answer.body.empty()) return out;
  const ordered_json object = ordered_json::parse(answer.body, nullptr, false);
  if (!object.is_object()) {
    out.kind = LegacyRead::Kind::kFailed;
    out.failure = utils::undecodable_message(answer.status, answer.body, "the answer is not a JSON object");
    return out;
  }
  if (auto error = object.find("error"); error != object.end()) {
    out.kind = LegacyRead::Kind::kFailed;
    out.failure = utils::error_text(*error);
    return out;
  }
  auto data = object.find("data");
  if (data == object.end()) return out;
  if (!data->is_string()) {
    out.kind = LegacyRead::Kind::kFailed;
    out.failure = "\"data\" is not text";
    return out;
  }
  if (auto licensed = object.find("licensed_devices"); licensed != object.end() && licensed->is_number_integer()) {
    out.licensed = licensed->get<int64_t>();
  }
  out.document = ordered_json::parse(data->get<std::string>(), nullptr, false);
  if (out.document.is_discarded()) {
    out.kind = LegacyRead::Kind::kFailed;
    out.failure = "the book is not JSON";
    return out;
  }
  out.kind = LegacyRead::Kind::kBook;
  return out;
}

// The push's answer: the failure's text, empty on success.
std::string read_push_answer(const utils::HttpAnswer& answer) {
  if (answer.status == 200 && (answer.body.empty() || velmora::ascii_lower(answer.body) == "null")) return {};
  const ordered_json object = ordered_json::parse(answer.body, nullptr, false);
  if (!object.is_object()) {
    return utils::undecodable_message(answer.status, answer.body, "the answer is not a JSON object");
  }
  if (auto error = object.find("error"); error != object.end()) return utils::error_text(*error);
  if (answer.status != 200) return "HTTP " + std::to_string(answer.status);
  return {};
}

}  // namespace

runtime::Task<bool> LegacyAb::pullAbImpl(bool quiet) {
  auto server = co_await env_.core->mainGetApiServer();
  const std::string url = utils::api_url(server_of(server), "/api/ab");
  auto headers = utils::account_headers(accessToken(), {.bearer = true, .json = true, .gzip = true});
  auto answer = co_await env_.http->sendRequest(url, HttpMethod::get, std::move(headers));
  std::string failure;
  int status = 0;
  if (!answer) {
    failure = answer.error();
  } else {
    status = answer->status;
    LegacyRead read = read_legacy_answer(*answer);
    switch (read.kind) {
      case LegacyRead::Kind::kEmptyBook:
        tags.set({});
        tagColors.set({});
        peers.set({});
        // An empty book is a book: a new account's book syncs and caches like any other.
        co_return true;
      case LegacyRead::Kind::kUnchanged: co_return false;
      case LegacyRead::Kind::kFailed: failure = read.failure; break;
      case LegacyRead::Kind::kBook: {
        if (read.licensed) licensedDevices = *read.licensed;
        if (!read.document.is_null()) {
          auto loaded = deserialize(read.document);
          if (!loaded) failure = loaded.error();
        }
        if (failure.empty()) co_return true;
        break;
      }
    }
  }
  co_await pullFailed(failure, status, quiet);
  co_return false;
}

runtime::Task<bool> LegacyAb::pushAb(bool toastIfFail, bool toastIfSucc) {
  env_.debug(std::string("pushAb: toastIfFail:") + (toastIfFail ? "true" : "false") +
             ", toastIfSucc:" + (toastIfSucc ? "true" : "false"));
  if (!host_.isLogin()) co_return false;
  pushError.set(std::string());
  peers.refresh();
  auto server = co_await env_.core->mainGetApiServer();
  const std::string url = utils::api_url(server_of(server), "/api/ab");
  const std::string body = push_body(serialize());
  auto headers = utils::account_headers(accessToken(), {.bearer = true, .json = true});
  auto answer = co_await env_.http->sendRequest(url, HttpMethod::post, std::move(headers), body);
  std::string failure;
  if (answer) {
    failure = read_push_answer(*answer);
  } else {
    failure = answer.error();
  }
  if (!failure.empty()) {
    pushError.set(env_.tr("push_ab_failed_tip") + ": " + env_.tr(failure));
    if (toastIfFail && env_.showError) env_.showError(pushError.get());
    co_return false;
  }
  if (toastIfSucc && env_.showToast) env_.showToast(env_.tr("Successful"));
  co_return true;
}

runtime::Task<std::optional<std::string>> LegacyAb::addPeers(std::vector<ordered_json> peer_objects) {
  std::vector<Peer> book = peers.get();
  bool full = false;
  const std::vector<Peer> group = host_.groupPeers();
  for (auto& object : peer_objects) {
    object.erase("password");
    auto peer = Peer::fromJson(object);
    if (!peer) continue;
    auto known = std::find_if(book.begin(), book.end(), [&](const Peer& p) { return p.id == peer->id; });
    if (known == book.end()) {
      // The licence stops the book at its limit.
      if (licensedDevices > 0 && static_cast<int64_t>(book.size()) >= licensedDevices) {
        full = true;
        break;
      }
      book.push_back(std::move(*peer));
    } else {
      merge(*peer, *known);
      auto member = std::find_if(group.begin(), group.end(), [&](const Peer& p) { return p.id == known->id; });
      if (member != group.end()) {
        if (known->username.empty()) known->username = member->username;
        if (known->hostname.empty()) known->hostname = member->hostname;
        if (known->platform.empty()) known->platform = member->platform;
      }
    }
  }
  peers.set(std::move(book));
  if (!co_await pushAb(true, true)) co_return std::string("Failed to push to server");
  if (full) co_return env_.tr("exceed_max_devices");
  co_return std::nullopt;
}

runtime::Task<bool> LegacyAb::changeTagForPeers(std::vector<std::string> ids, std::vector<std::string> tag_names) {
  peers.update([&](std::vector<Peer>& book) {
    for (Peer& p : book) {
      if (std::find(ids.begin(), ids.end(), p.id) != ids.end()) p.tags = tag_names;
    }
  });
  co_return co_await pushAb(true, true);
}

runtime::Task<bool> LegacyAb::changeAlias(std::string id, std::string alias) {
  std::vector<Peer> book = peers.get();
  auto found = std::find_if(book.begin(), book.end(), [&](const Peer& p) { return p.id == id; });
  if (found == book.end()) co_return false;
  found->alias = alias;
  peers.set(std::move(book));
  co_return co_await pushAb(true, true);
}

// The legacy book has no note and no shared password.
runtime::Task<bool> LegacyAb::changeNote(std::string, std::string) { co_return false; }
runtime::Task<bool> LegacyAb::changeSharedPassword(std::string, std::string) { co_return false; }

runtime::Task<bool> LegacyAb::changePersonalHashPassword(std::string id, std::string hash) {
  std::vector<Peer> book = peers.get();
  auto found = std::find_if(book.begin(), book.end(), [&](const Peer& p) { return p.id == id; });
  if (found == book.end() || found->hash == hash) co_return true;
  found->hash = hash;
  peers.set(std::move(book));
  co_return co_await pushAb(false, false);
}

runtime::Task<bool> LegacyAb::deletePeers(std::vector<std::string> ids) {
  peers.update([&](std::vector<Peer>& book) {
    std::erase_if(book, [&](const Peer& p) { return std::find(ids.begin(), ids.end(), p.id) != ids.end(); });
  });
  co_return co_await pushAb(true, true);
}

runtime::Task<bool> LegacyAb::addTags(std::vector<std::string> tag_names, TagColors) {
  std::vector<std::string> names = tags.get();
  TagColors colours = tagColors.get();
  for (const std::string& tag : tag_names) {
    if (std::find(names.begin(), names.end(), tag) == names.end()) names.push_back(tag);
    if (!colours.count(tag)) {
      std::vector<common::Argb> used;
      for (const auto& [name, colour] : colours) used.push_back(static_cast<common::Argb>(colour));
      colours[tag] = static_cast<int64_t>(common::str2color2(std::string_view(tag), used));
    }
  }
  tags.set(std::move(names));
  tagColors.set(std::move(colours));
  co_return co_await pushAb(true, true);
}

runtime::Task<bool> LegacyAb::renameTag(std::string old_name, std::string new_name) {
  if (tagContainBy(new_name)) {
    if (env_.showError) env_.showError("Tag " + new_name + " already exists");
    co_return false;
  }
  tags.update([&](std::vector<std::string>& names) { std::replace(names.begin(), names.end(), old_name, new_name); });
  peers.update([&](std::vector<Peer>& book) {
    for (Peer& p : book) std::replace(p.tags.begin(), p.tags.end(), old_name, new_name);
  });
  TagColors colours = tagColors.get();
  if (auto found = colours.find(old_name); found != colours.end()) {
    const int64_t colour = found->second;
    colours.erase(found);
    colours[new_name] = colour;
  }
  tagColors.set(std::move(colours));
  co_return co_await pushAb(true, true);
}

runtime::Task<bool> LegacyAb::setTagColor(std::string tag, int64_t colour) {
  if (tagContainBy(tag)) tagColors.update([&](TagColors& colours) { colours[tag] = colour; });
  co_return co_await pushAb(true, true);
}

runtime::Task<bool> LegacyAb::deleteTag(std::string tag) {
  std::vector<std::string> selected = host_.currentSelectedTags();
  std::erase(selected, tag);
  host_.setCurrentSelectedTags(std::move(selected));
  tags.update([&](std::vector<std::string>& names) { std::erase(names, tag); });
  tagColors.update([&](TagColors& colours) { colours.erase(tag); });
  peers.update([&](std::vector<Peer>& book) {
    for (Peer& p : book) {
      if (auto found = std::find(p.tags.begin(), p.tags.end(), tag); found != p.tags.end()) p.tags.erase(found);
    }
  });
  co_return co_await pushAb(true, true);
}

runtime::Task<void> LegacyAb::syncFromRecent(std::vector<Peer> recents) {
  std::vector<Peer> book = peers.get();
  bool changed = false;
  for (const Peer& r : recents) {
    auto found = std::find_if(book.begin(), book.end(), [&](const Peer& p) { return p.id == r.id; });
    if (found != book.end()) {
      const Peer before = *found;
      merge(r, *found);
      changed |= !sync_equal(before, *found);
    } else if (licensedDevices <= 0 || static_cast<int64_t>(book.size()) < licensedDevices) {
      // A recent session joins the book while the licence leaves room.
      Peer joined = r;
      joined.online = false;
      book.push_back(std::move(joined));
      changed = true;
    }
  }
  if (!changed) co_return;
  peers.set(std::move(book));
  (void)co_await pushAb(false, false);
  host_.refreshTab();
}

}  // namespace velmora::ui::models

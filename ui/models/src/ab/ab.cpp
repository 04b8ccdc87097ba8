#include "velmora/ui/models/ab/ab.hpp"

#include <algorithm>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/utils/http/account_api.hpp"

namespace velmora::ui::models {

namespace {

using common::rvks::Peer;
using nlohmann::ordered_json;
using utils::HttpMethod;

std::string server_of(const bridge::CoreResult<std::string>& answer) { return answer ? *answer : std::string(); }

// gcc 12 cannot build braced lists inside a coroutine's frame: the bodies are made here.
std::string pair_body(const char* first, const std::string& a, const char* second, const ordered_json& b) {
  ordered_json body;
  body[first] = a;
  body[second] = b;
  return body.dump();
}

std::string list_body(const std::vector<std::string>& items) { return ordered_json(items).dump(); }
std::string one_item_body(const std::string& item) { return ordered_json::array({item}).dump(); }

std::string text_id(const ordered_json& object) {
  auto id = object.find("id");
  if (id != object.end() && id->is_string()) return id->get<std::string>();
  return std::string();
}

// The peers of every page as read, folded by id (a known id replaces the earlier peer in place); each page is read
// while the next one is on its way.
using PeerFold = utils::KeyedFold<velmora::Result<Peer, std::string>>;

// The pages of one book's peers (not a coroutine: gcc 12 mishandles temporaries made inside a co_await's
// expression, so the request's parts are made here).
runtime::Task<velmora::Result<void, std::string>> fetch_book_pages(utils::HttpService& http, const std::string& server,
                                                                   const std::string& guid,
                                                                   const utils::HttpHeaderList& headers, int& status,
                                                                   PeerFold& fold) {
  const std::string key = "id";
  return utils::fetch_pages_into(
      http,
      [server, guid](int page) {
        return utils::query_url(server, "/api/ab/peers",
                                {{"current", std::to_string(page)}, {"pageSize", "100"}, {"ab", guid}});
      },
      HttpMethod::post, headers,
      [&fold, key](std::vector<ordered_json> items) {
        for (auto& item : items) {
          auto item_key = utils::page_item_key(item, key);
          fold.add(std::move(item_key), Peer::fromJson(std::move(item)));
        }
      },
      [&status](int s) { status = s; });
}

// The peers in their folded order up to the first that did not read; the failure's text, empty when all read.
std::string read_peers(const velmora::Result<void, std::string>& fetched, PeerFold& fold, std::vector<Peer>& out) {
  if (!fetched) return fetched.error();
  auto read = fold.take();
  out.reserve(read.size());
  for (auto& peer : read) {
    if (!peer) return peer.error();
    out.push_back(std::move(*peer));
  }
  return std::string();
}

// The tags answer: names in order (a repeated name once), colours where the server gave an integer one (a tag
// without one keeps none: the screens derive it from the name). The failure's text, empty when it read.
std::string read_tags(const utils::HttpAnswer& answer, std::vector<std::string>& names, TagColors& colours) {
  const ordered_json list = ordered_json::parse(answer.body, nullptr, false);
  if (!list.is_array()) return utils::undecodable_message(answer.status, answer.body, "the answer is not a JSON array");
  if (answer.status != 200) return "HTTP " + std::to_string(answer.status);
  for (const auto& tag : list) {
    if (!tag.is_object()) return "a tag is not an object";
    std::string tag_name;
    if (auto name = tag.find("name"); name != tag.end()) {
      if (!name->is_string()) return "a tag's name is not text";
      tag_name = name->get<std::string>();
    }
    if (std::find(names.begin(), names.end(), tag_name) == names.end()) names.push_back(tag_name);
    if (auto colour = tag.find("color"); colour != tag.end() && colour->is_number_integer()) {
      colours[tag_name] = colour->get<int64_t>();
    }
  }
  return std::string();
}

}  // namespace

bool Ab::hasPeer(const std::string& id) const {
  return std::any_of(peers.get().begin(), peers.get().end(), [&](const Peer& p) { return p.id == id; });
}

runtime::Task<velmora::Result<std::string, std::string>> Ab::send(HttpMethod method, std::string path,
                                                                  std::string body) {
  auto server = co_await env_.core->mainGetApiServer();
  const std::string url = utils::book_url(server_of(server), path, profile_.guid);
  auto headers = utils::account_headers(accessToken(), {.bearer = true, .json = true});
  auto answer = co_await env_.http->sendRequest(url, method, std::move(headers), std::move(body));
  if (!answer) co_return velmora::err(std::move(answer).error());
  auto read = utils::read_action_answer(*answer);
  if (read) co_return std::string();
  std::string error = read.error();
  if (error.empty()) error = "unknown error";
  co_return error;
}

runtime::Task<bool> Ab::edit(HttpMethod method, std::string path, std::string body, const char* what) {
  auto sent = co_await send(method, std::move(path), std::move(body));
  if (!sent) {
    env_.debug(std::string(what) + sent.error());
    co_return false;
  }
  if (!sent->empty()) {
    if (env_.showError) env_.showError(*sent);
    co_return false;
  }
  co_return true;
}

runtime::Task<bool> Ab::pullAbImpl(bool quiet) {
  auto server_answer = co_await env_.core->mainGetApiServer();
  const std::string server = server_of(server_answer);
  int status = 200;
  const utils::HttpHeaderList headers =
      utils::account_headers(accessToken(), {.bearer = true, .json = true, .emptyBody = true});
  PeerFold fold;
  auto fetching = fetch_book_pages(*env_.http, server, profile_.guid, headers, status, fold);
  auto fetched = co_await fetching;
  std::vector<Peer> read;
  std::string failure = read_peers(fetched, fold, read);
  // What was read before a failure stays shown.
  peers.set(std::move(read));
  if (!failure.empty()) {
    co_await pullFailed(failure, status, quiet);
    co_return false;
  }
  const std::string tags_url = utils::book_url(server, "/api/ab/tags/", profile_.guid);
  auto answer = co_await env_.http->sendRequest(tags_url, HttpMethod::post, headers);
  std::vector<std::string> names;
  TagColors colours;
  if (!answer) {
    failure = answer.error();
  } else {
    status = answer->status;
    failure = read_tags(*answer, names, colours);
  }
  tags.set(std::move(names));
  tagColors.set(std::move(colours));
  if (!failure.empty()) {
    co_await pullFailed(failure, status, quiet);
    co_return false;
  }
  co_return true;
}

runtime::Task<std::optional<std::string>> Ab::addPeers(std::vector<ordered_json> peer_objects) {
  for (auto& object : peer_objects) {
    if (hasPeer(text_id(object))) continue;
    const int64_t limit = host_.maxPeerOneAb();
    if (limit > 0 && static_cast<int64_t>(peers.get().size()) >= limit) co_return env_.tr("exceed_max_devices");
    object.erase(personal_ ? "password" : "hash");
    auto sent = co_await send(HttpMethod::post, "/api/ab/peer/add/", object.dump());
    if (!sent) co_return sent.error();
    if (!sent->empty()) co_return *sent;
  }
  co_return std::nullopt;
}

runtime::Task<bool> Ab::changeTagForPeers(std::vector<std::string> ids, std::vector<std::string> tag_names) {
  for (const std::string& id : ids) {
    const std::string body = pair_body("id", id, "tags", ordered_json(tag_names));
    if (!co_await edit(HttpMethod::put, "/api/ab/peer/update/", body, "changeTagForPeers err: ")) co_return false;
  }
  co_return true;
}

runtime::Task<bool> Ab::changeAlias(std::string id, std::string alias) {
  co_return co_await edit(HttpMethod::put, "/api/ab/peer/update/", pair_body("id", id, "alias", alias),
                          "changeAlias err: ");
}

runtime::Task<bool> Ab::changeNote(std::string id, std::string note) {
  co_return co_await edit(HttpMethod::put, "/api/ab/peer/update/", pair_body("id", id, "note", note),
                          "changeNote err: ");
}

runtime::Task<bool> Ab::changeSharedPassword(std::string id, std::string password) {
  if (personal_) co_return false;
  co_return co_await edit(HttpMethod::put, "/api/ab/peer/update/", pair_body("id", id, "password", password),
                          "changeSharedPassword err: ");
}

runtime::Task<bool> Ab::changePersonalHashPassword(std::string id, std::string hash) {
  if (!personal_) co_return false;
  if (!hasPeer(id)) co_return true;
  co_return co_await edit(HttpMethod::put, "/api/ab/peer/update/", pair_body("id", id, "hash", hash),
                          "changeSharedPassword err: ");
}

runtime::Task<bool> Ab::deletePeers(std::vector<std::string> ids) {
  co_return co_await edit(HttpMethod::del, "/api/ab/peer/", list_body(ids), "deletePeers err: ");
}

runtime::Task<bool> Ab::addTags(std::vector<std::string> tag_names, TagColors colours) {
  for (const std::string& tag : tag_names) {
    auto given = colours.find(tag);
    const int64_t colour = given != colours.end() ? given->second : pickColour(tag);
    const std::string body = pair_body("name", tag, "color", colour);
    if (!co_await edit(HttpMethod::post, "/api/ab/tag/add/", body, "addTags err: ")) co_return false;
  }
  co_return true;
}

runtime::Task<bool> Ab::renameTag(std::string old_name, std::string new_name) {
  if (tagContainBy(new_name)) {
    if (env_.showError) env_.showError("Tag " + new_name + " already exists");
    co_return false;
  }
  co_return co_await edit(HttpMethod::put, "/api/ab/tag/rename/", pair_body("old", old_name, "new", new_name),
                          "renameTag err: ");
}

runtime::Task<bool> Ab::setTagColor(std::string tag, int64_t colour) {
  co_return co_await edit(HttpMethod::put, "/api/ab/tag/update/", pair_body("name", tag, "color", colour),
                          "setTagColor err: ");
}

runtime::Task<bool> Ab::deleteTag(std::string tag) {
  co_return co_await edit(HttpMethod::del, "/api/ab/tag/", one_item_body(tag), "deleteTag err: ");
}

runtime::Task<void> Ab::syncFromRecent(std::vector<Peer> recents) {
  bool updated = false;
  bool hash_changed = false;
  std::vector<Peer> book = peers.get();
  for (Peer& p : book) {
    auto r = std::find_if(recents.begin(), recents.end(), [&](const Peer& candidate) { return candidate.id == p.id; });
    if (r == recents.end()) continue;
    ordered_json change;
    if (p.sameServer != true) {
      auto take = [&](const char* member, std::string Peer::*field) {
        if (!((*r).*field).empty() && (*r).*field != p.*field) {
          p.*field = (*r).*field;
          change[member] = p.*field;
        }
      };
      take("username", &Peer::username);
      take("hostname", &Peer::hostname);
      take("platform", &Peer::platform);
    }
    if (personal_ && !r->hash.empty() && r->hash != p.hash) {
      p.hash = r->hash;
      change["hash"] = p.hash;
      hash_changed = true;
    }
    if (change.empty()) continue;
    change["id"] = p.id;
    auto sent = co_await send(HttpMethod::put, "/api/ab/peer/update/", change.dump());
    if (!sent) {
      env_.debug("syncFromRecent err: " + sent.error());
      break;
    }
    if (sent->empty()) {
      updated = true;
    } else {
      env_.debug("syncOnePeer errMsg: " + *sent);
    }
  }
  peers.set(std::move(book));
  if (updated && host_.currentBookName() == profile_.name) peers.refresh();
  if (hash_changed) host_.saveCache();
}

}  // namespace velmora::ui::models

// The peers family: the recent peers are the peers with a file in the configuration's peers folder (a session to a
// peer stores its file), newest first; the favourites and the last remote id are the local configuration's; the
// stand-in searches no local network and reaches no rendezvous server, so every peer it is asked about is offline.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "velmora/platform/parlane/core.hpp"
#include "velmora/platform/parlane/option_records.hpp"
#include "velmora/platform/parlane/peer_config.hpp"
#include "service/config/config.hpp"
#include "service/config/config_file.hpp"
#include "service/config/local_config.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::platform::parlane {

namespace {

using nlohmann::json;

CoreState& state() { return Core::instance().state; }

// The peer id of a peer file name (the reverse of peer_file_name); none for a name that file name never makes.
std::optional<std::string> peer_id_of_file_name(std::string_view name) {
  // Escapes in the writer's upper case, kept bytes as they are; a name that is not what peer_file_name writes for
  // what it decodes to (a "." in front, a kept byte escaped) names no peer.
  const std::optional<std::string> decoded = velmora::percent_decode_exact(name, kPeerFileNameKept);
  if (!decoded) return std::nullopt;
  const std::string& id = *decoded;
  if (id.empty() || peer_file_name(id) != name) return std::nullopt;
  // Ids come as text and go out in the lists' JSON text: a name decoding to other bytes names no peer of them.
  if (!velmora::is_valid_utf8(id)) return std::nullopt;
  return id;
}

// The stored peers, the most recently written first.
std::vector<std::string> recent_peer_ids() {
  const std::filesystem::path folder = service::config::Config::path("peers");
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return {};
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() != ".toml") continue;
    if (auto id = peer_id_of_file_name(entry.path().stem().string())) {
      found.emplace_back(entry.last_write_time(ec), *id);
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> ids;
  for (auto& [time, id] : found) ids.push_back(std::move(id));
  return ids;
}

json peer_record(const std::string& id) {
  const PeerConfig config = PeerConfig::load(id);
  auto option = [&](const char* key) {
    auto found = config.options.find(key);
    return found == config.options.end() ? std::string() : found->second;
  };
  auto info = [&](const char* key) {
    auto found = config.info.find(key);
    return found == config.info.end() ? std::string() : found->second;
  };
  return {{"id", id},
          {"username", info("username")},
          {"hostname", info("hostname")},
          {"platform", info("platform")},
          {"alias", option("alias")},
          {"forceAlwaysRelay", option("force-always-relay") == "Y"}};
}

std::vector<std::string> favourites() { return service::config::LocalConfig::get_fav(); }

void post_peer_list(const char* event, const std::vector<std::string>& ids) {
  json peers = json::array();
  std::string listed;
  for (const std::string& id : ids) {
    peers.push_back(peer_record(id));
    listed += (listed.empty() ? "" : ",") + id;
  }
  post_global_event(state(), {{"name", event}, {"peers", peers.dump()}, {"ids", listed}}, "");
}

// The caches of the account's address book and device groups, each a file of the configuration folder. They hold
// the account's token, so only their owner may read them; a cache is replaced whole or not at all.
std::filesystem::path cache_path(const char* name) { return service::config::Config::path(name); }

Reply save_cache(const char* name, const std::string& text) {
  if (!is_cache_object(text)) return Reply::error("INVALID_ARGUMENT", "the cache is not a JSON object");
  const std::filesystem::path target = cache_path(name);
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  const std::filesystem::path temporary = service::config::temporary_store_path(target);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Reply::error("STORE_FAILED", "cannot write " + target.string() + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool complete = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!complete) {
    std::filesystem::remove(temporary, ec);
    return Reply::error("STORE_FAILED", "cannot write " + target.string());
  }
  std::filesystem::rename(temporary, target, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return Reply::error("STORE_FAILED", "cannot replace " + target.string());
  }
  return Reply::ok();
}

// Only a regular file is a cache. A named pipe in its place would hold the call, and with it the core's lock and
// every window, until some writer came; a device such as /dev/zero would be read without end. Either reads as no
// cache, as a directory does, and the next save puts a file in its place.
Reply load_cache(const char* name) {
  const int fd = ::open(cache_path(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Reply::ok(std::string());
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) text.clear();
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return Reply::ok(std::move(text));
}

Reply clear_cache(const char* name) {
  std::error_code ec;
  std::filesystem::remove(cache_path(name), ec);
  return Reply::ok();
}

}  // namespace

// A session to a peer makes it a recent peer.
void remember_recent_peer(const std::string& id) {
  if (id.empty()) return;
  std::error_code ec;
  const std::filesystem::path file = PeerConfig::path(id);
  if (!file.empty() && !std::filesystem::exists(file, ec)) state().new_stored_peers.push_back(id);
  PeerConfig::store(id, PeerConfig::load(id));
  service::config::LocalConfig local = service::config::LocalConfig::load();
  if (local.remote_id != id) {
    local.remote_id = id;
    service::config::LocalConfig::store(local);
  }
}

void remember_peer_info(const std::string& id, const std::map<std::string, std::string>& info) {
  if (id.empty()) return;
  PeerConfig config = PeerConfig::load(id);
  const PeerConfig before = config;
  for (const auto& [key, value] : info) config.info[key] = value;
  if (config != before) PeerConfig::store(id, config);
}

void add_peer_handlers(HandlerMap& h) {
  h[Fn::main_save_ab] = saving([](Call& call) { return save_cache("ab_cache.json", call.args.get_text("json")); });
  h[Fn::main_load_ab] = [](Call&) { return load_cache("ab_cache.json"); };
  h[Fn::main_clear_ab] = [](Call&) { return clear_cache("ab_cache.json"); };
  h[Fn::main_save_group] = saving([](Call& call) { return save_cache("group_cache.json", call.args.get_text("json")); });
  h[Fn::main_load_group] = [](Call&) { return load_cache("group_cache.json"); };
  h[Fn::main_clear_group] = [](Call&) { return clear_cache("group_cache.json"); };
  // The stored configuration of a peer: what it said of itself in its last session's peer information, and the
  // rules its port-forward sessions added, each as [local port, remote host, remote port].
  h[Fn::main_get_peer_sync] = [](Call& call) {
    const PeerConfig config = PeerConfig::load(call.args.get_text("id"));
    json forwards = json::array();
    for (const PortForwardRule& rule : config.port_forwards) {
      forwards.push_back(json::array({rule.local_port, rule.remote_host, rule.remote_port}));
    }
    json info{{"username", ""}, {"hostname", ""}, {"platform", ""}};
    for (const auto& [key, value] : config.info) info[key] = value;
    const json stored{{"info", std::move(info)},
                      {"port_forwards", std::move(forwards)},
                      {"options", config.options}};
    return Reply::ok(stored.dump());
  };
  // The peers that sessions stored since the last answer (each peer once).
  h[Fn::main_get_new_stored_peers] = [](Call&) {
    std::vector<std::string> ids = std::move(state().new_stored_peers);
    state().new_stored_peers.clear();
    // The answer is JSON text: an id that is no UTF-8 is no peer of it, as it is none of the peer lists.
    std::erase_if(ids, [](const std::string& id) { return !velmora::is_valid_utf8(id); });
    return Reply::ok(ids.empty() ? std::string() : json(ids).dump());
  };
  h[Fn::main_load_recent_peers_for_ab] = [](Call& call) {
    const auto filter = read_peer_id_filter(call.args.get_text("filter"));
    if (!filter) return Reply::error("INVALID_ARGUMENT", "the filter is not a JSON list of peer ids");
    const std::vector<std::string>& wanted = *filter;
    json records = json::array();
    for (const std::string& id : recent_peer_ids()) {
      if (wanted.empty() || std::find(wanted.begin(), wanted.end(), id) != wanted.end()) records.push_back(peer_record(id));
    }
    return Reply::ok(records.empty() ? std::string() : records.dump());
  };
  h[Fn::main_load_recent_peers] = [](Call&) {
    post_peer_list("load_recent_peers", recent_peer_ids());
    return Reply::ok();
  };
  h[Fn::main_load_fav_peers] = [](Call&) {
    post_peer_list("load_fav_peers", favourites());
    return Reply::ok();
  };
  // The discovered peers are the ones the tests named (the backdoor's list).
  h[Fn::main_load_lan_peers] = [](Call&) {
    json peers = json::array();
    std::string listed;
    for (const json& peer : state().lan_peers) {
      peers.push_back(peer);
      listed += (listed.empty() ? "" : ",") + peer["id"].get<std::string>();
    }
    post_global_event(state(), {{"name", "load_lan_peers"}, {"peers", peers.dump()}, {"ids", listed}}, "");
    return Reply::ok();
  };
  // The stand-in searches no local network (this computer's network is not its to broadcast on): a search that
  // never ran must not look like one that found nothing, and no discovered peer has an address to send a
  // wake-on-LAN packet to.
  h[Fn::main_discover] = [](Call&) {
    return Reply::error("NOT_SUPPORTED", "the stand-in core does not search the local network");
  };
  h[Fn::main_remove_discovered] = [](Call& call) {
    const std::string id = call.args.get_text("id");
    auto& peers = state().lan_peers;
    const auto found = std::find_if(peers.begin(), peers.end(), [&id](const json& peer) { return peer["id"] == id; });
    if (found == peers.end()) return Reply::error("NOT_FOUND", "no discovered peer " + id);
    peers.erase(found);
    return Reply::ok();
  };
  h[Fn::main_wol] = [](Call&) {
    return Reply::error("NOT_SUPPORTED", "the stand-in core sends no wake-on-LAN packets");
  };
  h[Fn::query_onlines] = [](Call& call) {
    // Each asked id is answered once, online when the backdoor named it so.
    std::string online;
    std::string offline;
    for (const std::string& id : call.args.get_text_list("ids")) {
      std::string& list = state().online_peers.count(id) != 0 ? online : offline;
      list += (list.empty() ? "" : ",") + id;
    }
    post_global_event(state(), {{"name", "callback_query_onlines"}, {"onlines", online}, {"offlines", offline}}, "");
    return Reply::ok();
  };
  h[Fn::main_get_last_remote_id] = [](Call&) { return Reply::ok(service::config::LocalConfig::load().remote_id); };
  h[Fn::main_peer_exists] = [](Call& call) {
    const auto ids = recent_peer_ids();
    return Reply::ok(std::find(ids.begin(), ids.end(), call.args.get_text("id")) != ids.end());
  };
  h[Fn::main_peer_has_password] = [](Call& call) {
    return Reply::ok(!state().options->get(OptionFamily::kPeer, call.args.get_text("id"), "password").empty());
  };
  h[Fn::main_forget_password] = saving([](Call& call) {
    (void)state().options->set(OptionFamily::kPeer, call.args.get_text("id"), "password", "");
    return Reply::ok();
  });
  h[Fn::main_set_peer_alias] = saving([](Call& call) {
    (void)state().options->set(OptionFamily::kPeer, call.args.get_text("id"), "alias", call.args.get_text("alias"));
    return Reply::ok();
  });
  h[Fn::main_remove_peer] = [](Call& call) {
    const auto file = PeerConfig::path(call.args.get_text("id"));
    std::error_code ec;
    if (!file.empty()) std::filesystem::remove(file, ec);
    return Reply::ok();
  };
  h[Fn::main_get_fav] = [](Call&) {
    CoreList list;
    for (std::string& id : favourites()) list.emplace_back(std::move(id));
    return Reply::ok(std::move(list));
  };
  h[Fn::main_store_fav] = saving([](Call& call) {
    service::config::LocalConfig::set_fav(call.args.get_text_list("favs"));
    return Reply::ok();
  });
}

}  // namespace velmora::platform::parlane

// The loopback peer's answers to the product session requests: "velmora-display" adds, closes and enables screens
// of the peer's display list and posts the new list, "velmora-workspace" reports and moves between a few
// workspaces, and "velmora-drop" copies the dropped files into the folder that stands for the remote side on the
// worker pool, reporting each phase as a "velmora_drop" event and as a record of "velmora-file-progress". Each
// answer is the session event named after the request with an underscore, its "value" the reply as JSON text. A
// request the peer cannot carry out is answered with an error, never with success.

#include "velmora_peer_requests.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "file_copy.hpp"
#include "session_common.hpp"
#include "velmora/base/uuid.hpp"
#include "velmora/platform/parlane/core.hpp"
#include "velmora/platform/parlane/poster.hpp"

namespace velmora::platform::parlane {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using session_common::post_event;

// Sent for an inactive peer, a capability flag that is off and a request key nobody handles; it
// says that the other side does not offer the function.
constexpr const char* kNotProduct = "对方未提供此功能。";
// velmora_drop_records writes this owner into each record, and cancel_velmora_drop accepts only
// requests that carry it.
constexpr const char* kDropOwner = "core";
// Past this count the oldest record goes, whatever its phase. A copy whose record is gone ends at
// its next report, when drop_moved returns false.
constexpr std::size_t kKeptDrops = 64;
// Bounds width and height alike, which also makes the casts from int64_t to int32_t lossless.
constexpr int32_t kLargestScreen = 8192;

CoreState& state() { return Core::instance().state; }

// Missing, not a text and empty all give "", so a caller that must tell them apart has to check
// for the key itself, as workspace_request does for "expected".
std::string text_member(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<int64_t> integer_member(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  // An unsigned value above the int64_t range would come out negative from the conversion below,
  // so it counts as absent. Fractions do too: 2.0 is not an integer to the JSON library.
  if (found->is_number_unsigned() && found->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return found->get<int64_t>();
}

// The request id echoed in an answer: the request's text, or "" when it has none (no caller waits for that one).
std::string request_id_of(const json& request) {
  return request.is_object() ? text_member(request, "request_id") : std::string();
}

void answer(const Session& session, const char* event, const ordered& reply) {
  // The reply is dumped to text first, so whoever reads the event parses twice: the event, then
  // its "value".
  post_event(session, json{{"name", event}, {"value", reply.dump()}});
}

ordered failure(const std::string& request_id, const std::string& error) {
  ordered reply;
  reply["request_id"] = request_id;
  reply["success"] = false;
  reply["error"] = error;
  return reply;
}

json displays_json(const VelmoraPeerSide& peer) {
  json list = json::array();
  for (const VelmoraPeerDisplay& d : peer.displays) {
    // The position in this array is the index that replies call "display". It shifts when a screen
    // closes, while the id stays with its screen.
    list.push_back({{"x", d.x}, {"y", d.y}, {"width", d.width}, {"height", d.height}, {"velmora_display_id", d.id}});
  }
  return list;
}

json additions_json(const VelmoraPeerSide& peer) {
  json additions = peer.additions.is_object() ? peer.additions : json::object();
  // Added to a copy at sending time, so `peer.additions` need not be kept in step with `owned`; a
  // value given under this name is overwritten.
  additions["velmora_owned_displays"] = peer.owned;
  return additions;
}

// Handlers that change the screens call this before they answer, so the new list is posted ahead
// of the reply whose index refers to it.
void post_display_list(const Session& session) {
  post_event(session, json{{"name", "sync_peer_info"}, {"displays", displays_json(session.velmora).dump()}});
  post_event(session, json{{"name", "sync_platform_additions"},
                           {"platform_additions", additions_json(session.velmora).dump()}});
}

bool flag_on(const json& additions, const char* name) {
  auto found = additions.find(name);
  // Only the integer 1 switches a flag on; true, 1.0 and "1" leave it off.
  return found != additions.end() && found->is_number_integer() && found->get<int64_t>() == 1;
}

// A size the peer can add for the resolution dialog.
bool can_enable(const VelmoraPeerSide& peer, int64_t width, int64_t height) {
  if (!flag_on(peer.additions, "velmora_virtual_display")) return false;
  if ((width == 1920 && height == 1080) || (width == 2560 && height == 1440)) return true;
  // 2048x1152 needs both flags, since the general one was already required above.
  return width == 2048 && height == 1152 && flag_on(peer.additions, "velmora_virtual_display_2048");
}

std::size_t add_screen(VelmoraPeerSide& peer, int32_t width, int32_t height) {
  int32_t right = 0;
  // The new screen starts at the right edge of the rightmost one: beside a single 1280 wide screen
  // at x 0 it gets x 1280. With no screens it starts at 0.
  for (const VelmoraPeerDisplay& d : peer.displays) right = std::max(right, d.x + d.width);
  peer.displays.push_back({peer.next_id++, right, 0, width, height});
  // Listing the id as owned is what later lets "remove" close this screen and "enable" reuse it.
  peer.owned.push_back(peer.displays.back().id);
  return peer.displays.size() - 1;
}

ordered shown_display(const std::string& request_id, std::size_t index, const VelmoraPeerDisplay& d) {
  ordered reply;
  reply["request_id"] = request_id;
  reply["success"] = true;
  // This is the position in the list, whereas the "display" of a "remove" request is a screen id.
  reply["display"] = static_cast<int64_t>(index);
  reply["width"] = d.width;
  reply["height"] = d.height;
  return reply;
}

void display_request(Session& session, const json& request) {
  VelmoraPeerSide& peer = session.velmora;
  const std::string id = request_id_of(request);
  const std::string action = request.is_object() ? text_member(request, "action") : std::string();
  if (action == "cancel") return;  // every request is carried out at once: nothing is left to withdraw
  // Adding and closing screens from the menu need the screen management; enabling a size needs its own flags.
  const bool managed = flag_on(peer.additions, "velmora_display_management");
  // "enable" passes without the management flag because can_enable checks its own flags later. An
  // unknown action gets this answer when the flag is off and the invalid-action one when it is on.
  if (!peer.active || (action != "enable" && !managed)) {
    answer(session, "velmora_display", failure(id, kNotProduct));
    return;
  }
  // Checked after the capabilities, so a silent peer still refuses what it does not offer;
  // otherwise it neither changes anything nor answers.
  if (peer.display_replies == "silent") return;
  const auto width = integer_member(request, "width");
  const auto height = integer_member(request, "height");
  // Both members are tested for presence before they are read, so the short-circuit order has to
  // stay.
  const bool sized = width && height && *width > 0 && *height > 0 && *width <= kLargestScreen && *height <= kLargestScreen;
  if (action == "create") {
    if (!sized) {
      answer(session, "velmora_display", failure(id, "屏幕尺寸无效。"));
      return;
    }
    const std::size_t index = add_screen(peer, static_cast<int32_t>(*width), static_cast<int32_t>(*height));
    post_display_list(session);
    answer(session, "velmora_display", shown_display(id, index, peer.displays[index]));
  } else if (action == "enable") {
    if (!sized || !can_enable(peer, *width, *height)) {
      answer(session, "velmora_display", failure(id, "被控端不能创建此尺寸的屏幕。"));
      return;
    }
    // A screen of that size the product added already is shown again rather than added twice.
    for (std::size_t i = 0; i < peer.displays.size(); ++i) {
      const VelmoraPeerDisplay& d = peer.displays[i];
      // Ownership matters as much as size: if the peer's own screen is 1920x1080, enabling that
      // size still adds a second one.
      if (d.width == *width && d.height == *height &&
          std::find(peer.owned.begin(), peer.owned.end(), d.id) != peer.owned.end()) {
        answer(session, "velmora_display", shown_display(id, i, d));
        return;
      }
    }
    const std::size_t index = add_screen(peer, static_cast<int32_t>(*width), static_cast<int32_t>(*height));
    post_display_list(session);
    answer(session, "velmora_display", shown_display(id, index, peer.displays[index]));
  } else if (action == "remove") {
    const auto target = integer_member(request, "display");
    // The id is looked up among the owned screens, so one the product did not add cannot be
    // closed, nor can a missing or non-integer "display" match.
    auto owned = target ? std::find(peer.owned.begin(), peer.owned.end(), *target) : peer.owned.end();
    if (owned == peer.owned.end()) {
      answer(session, "velmora_display", failure(id, "只能关闭 Velmora 新增的屏幕。"));
      return;
    }
    // Keeps at least one screen after the erase below, which the fallback index relies on.
    if (peer.displays.size() < 2) {
      answer(session, "velmora_display", failure(id, "这是唯一可用屏幕，暂不能关闭。"));
      return;
    }
    auto gone = std::find_if(peer.displays.begin(), peer.displays.end(),
                             [&](const VelmoraPeerDisplay& d) { return d.id == *target; });
    if (gone == peer.displays.end()) {
      answer(session, "velmora_display", failure(id, "这块屏幕已不存在。"));
      return;
    }
    // Worked out before the erase, which invalidates `gone`. `owned` points into another vector
    // and remains usable after it.
    const std::size_t removed = static_cast<std::size_t>(gone - peer.displays.begin());
    peer.displays.erase(gone);
    peer.owned.erase(owned);
    // The view moves to the screen before the closed one (the first when the first was closed).
    const std::size_t fallback = removed == 0 ? 0 : removed - 1;
    post_display_list(session);
    // With three screens, closing the one at 2 answers with 1; closing the one at 0 answers with
    // 0, which is by then the former second screen.
    answer(session, "velmora_display", shown_display(id, fallback, peer.displays[fallback]));
  } else {
    answer(session, "velmora_display", failure(id, "屏幕操作无效。"));
  }
}

void workspace_request(Session& session, const json& request) {
  VelmoraPeerSide& peer = session.velmora;
  const std::string id = request_id_of(request);
  if (!peer.active || !flag_on(peer.additions, "velmora_workspace")) {
    answer(session, "velmora_workspace", failure(id, kNotProduct));
    return;
  }
  // A silent peer drops the request here, before any move, so its workspace stays as it was.
  if (peer.workspace_moves == "silent") return;
  const std::string action = request.is_object() ? text_member(request, "action") : std::string();
  const auto display = integer_member(request, "display");
  ordered reply;
  reply["request_id"] = id;
  reply["display"] = display ? json(*display) : json(nullptr);
  if (!display || *display < 0 || static_cast<std::size_t>(*display) >= peer.displays.size()) {
    reply["supported"] = false;
    reply["error"] = "没有这块屏幕。";
    answer(session, "velmora_workspace", reply);
    return;
  }
  const std::string current = peer.workspaces[peer.workspace];
  // The caller names the workspace it believes is current. If "next" expecting "a" moves on to "b"
  // and the same request arrives again, it finds "b" and does not move a second time.
  const bool expected = request.contains("expected") && text_member(request, "expected") == current;
  if (action == "previous" || action == "next") {
    const bool forward = action == "next";
    // These bounds keep `peer.workspace` a valid index: at the last workspace "next" is not
    // possible, at 0 "previous" is not.
    const bool possible = forward ? peer.workspace + 1 < peer.workspaces.size() : peer.workspace > 0;
    // A move that is not carried out is no error: the reply is the usual report with an unchanged
    // "token", from which the caller can tell. Any mode other than "move" ends up here without
    // moving.
    if (expected && possible && peer.workspace_moves == "move") {
      if (forward) {
        ++peer.workspace;
      } else {
        --peer.workspace;
      }
    }
  } else if (action != "query" && action != "overview") {
    reply["supported"] = false;
    reply["error"] = "工作区操作无效。";
    answer(session, "velmora_workspace", reply);
    return;
  }
  // Filled in after a possible move, so the limits, reasons and token describe the workspace now
  // current. "query" and "overview" get the same report and change nothing.
  reply["supported"] = true;
  reply["can_left"] = peer.workspace > 0;
  reply["can_right"] = peer.workspace + 1 < peer.workspaces.size();
  reply["can_overview"] = true;
  reply["left_reason"] = peer.workspace > 0 ? "" : "已是第一个桌面";
  reply["right_reason"] = peer.workspace + 1 < peer.workspaces.size() ? "" : "已是最后一个桌面";
  reply["overview_reason"] = "";
  reply["system_shortcuts"] = true;
  reply["token"] = peer.workspaces[peer.workspace];
  answer(session, "velmora_workspace", reply);
}

void post_drop_phase(const Session& session, const VelmoraDropTask& task) {
  ordered reply;
  // "job" is the number the request gave, not the core's own `key`, so the sender can match the
  // event to its request.
  reply["job"] = task.job;
  reply["phase"] = task.phase;
  reply["total"] = task.total;
  reply["done"] = task.done;
  reply["detail"] = task.detail;
  answer(session, "velmora_drop", reply);
}

// The pointer leads into the kept list and is good only while that record stays there, so look it
// up anew after giving up the state lock.
VelmoraDropTask* find_drop(const std::string& key) {
  for (VelmoraDropTask& task : state().velmora_drops) {
    if (task.key == key) return &task;
  }
  return nullptr;
}

// Moves a drop to its next phase and tells its session; false once the drop or its session is gone.
bool drop_moved(const std::string& key, const std::function<void(VelmoraDropTask&)>& change) {
  VelmoraDropTask* task = find_drop(key);
  if (task == nullptr) return false;
  change(*task);
  // Raised with every change, also by a cancel request, so a reader of the records can tell that
  // one has moved on even when its phase is the same.
  ++task->sequence;
  auto session = state().sessions.find(task->session_id);
  // Without the session only the event is left out: the record still changes and the result is
  // true.
  if (session != state().sessions.end()) post_drop_phase(session->second, *task);
  return true;
}

// A name below the remote folder that is not taken yet: "name", then "name 2", "name 3", ... before its extension.
fs::path free_name(const fs::path& root, const fs::path& name) {
  if (!exists_below(root, name)) return name;
  // Only the last extension is split off: "a.txt" becomes "a 2.txt", and "a.tar.gz" becomes "a.tar
  // 2.gz".
  const std::string stem = name.stem().string();
  const std::string extension = name.extension().string();
  for (int n = 2;; ++n) {
    fs::path candidate = stem + " " + std::to_string(n) + extension;
    if (!exists_below(root, candidate)) return candidate;
  }
}

// The source is split at the folder holding the dropped item. Dropping "/a/b" with c.txt inside
// gives base "/a" and relative "b/c.txt"; the target is "b/c.txt", or "b 2/c.txt" when "b" is
// taken remotely.
struct DropEntry {
  fs::path source_base;
  fs::path source_relative;
  fs::path target_relative;
};

// The entries of the dropped items, each folder before what it holds, and their total size. Links are copied as
// links and never followed.
velmora::Result<std::pair<std::vector<DropEntry>, int64_t>, std::string> list_drop(
    const std::vector<std::string>& paths, const fs::path& root) {
  std::vector<DropEntry> entries;
  int64_t total = 0;
  std::vector<fs::path> taken;
  for (const std::string& text : paths) {
    const fs::path path = fs::path(text).lexically_normal();
    const fs::path name = path.filename().empty() ? path.parent_path().filename() : path.filename();
    if (!path.is_absolute() || name.empty() || name == "." || name == "..") {
      return velmora::err(std::string("拖放的文件路径无效。"));
    }
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return velmora::err(std::string("找不到拖放的文件。"));
    // free_name sees only what is on disk, and nothing has been copied yet, so names given out
    // earlier in this drop are checked separately. Of two items called "a.txt" the second becomes
    // "a.txt_" if that is free.
    fs::path target = free_name(root, name);
    while (std::find(taken.begin(), taken.end(), target) != taken.end()) target = free_name(root, target.string() + "_");
    taken.push_back(target);
    const fs::path base = path.parent_path();
    entries.push_back({base, name, target});
    if (fs::is_regular_file(status)) total += static_cast<int64_t>(fs::file_size(path, ec));
    if (!fs::is_directory(status)) continue;
    for (fs::recursive_directory_iterator it(path, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
      const fs::path relative = it->path().lexically_relative(base);
      // Taken relative to the dropped folder itself, so that a renamed top folder carries over to
      // everything inside it.
      const fs::path inside = it->path().lexically_relative(path);
      entries.push_back({base, relative, target / inside});
      std::error_code size_ec;
      if (it->is_regular_file(size_ec) && !it->is_symlink(size_ec)) total += static_cast<int64_t>(it->file_size(size_ec));
    }
    // An error while walking ends the loop and fails the whole drop, before any of its files has
    // been copied.
    if (ec) return velmora::err(std::string("无法读取拖放的文件夹。"));
  }
  return std::make_pair(std::move(entries), total);
}

// Runs on the worker pool: the copy happens outside the core's state lock, each step reported under it.
void copy_drop(const std::string& key, std::vector<std::string> paths, fs::path root,
               std::shared_ptr<std::atomic<bool>> cancel) {
  Core& core = Core::instance();
  std::error_code ec;
  fs::create_directories(root, ec);
  // The complete listing comes first, so the total is known before the first file is copied.
  auto listed = list_drop(paths, root);
  {
    std::lock_guard lock(core.state_mutex);
    const bool known = drop_moved(key, [&](VelmoraDropTask& task) {
      if (!listed) {
        task.phase = "failed";
        task.detail = listed.error();
        return;
      }
      task.phase = "transferring";
      task.total = listed->second;
      task.items = static_cast<int64_t>(paths.size());
    });
    // Stops when the listing failed, which has just been reported, or when the record has left the
    // list and nobody can follow the copy.
    if (!known || !listed) return;
  }
  int64_t done = 0;
  for (const DropEntry& entry : listed->first) {
    // Looked at before each entry, so a file being copied is finished first. What was copied up to
    // then stays in the remote folder.
    if (cancel->load()) {
      std::lock_guard lock(core.state_mutex);
      drop_moved(key, [](VelmoraDropTask& task) {
        task.phase = "canceled";
        task.detail = "已取消。";
      });
      return;
    }
    std::error_code kind_ec;
    // The status is that of the entry itself: a link to a folder is not a directory here and goes
    // on to copy_below.
    if (fs::is_directory(fs::symlink_status(entry.source_base / entry.source_relative, kind_ec))) {
      // Folders are made as their files are copied into them; an empty one is made here.
      if (!exists_below(root, entry.target_relative)) fs::create_directories(root / entry.target_relative, kind_ec);
      continue;
    }
    auto copied = copy_below(entry.source_base, entry.source_relative, root, entry.target_relative);
    // Locked only after the copy and released at the end of each round, so a long file does not
    // hold up the core.
    std::lock_guard lock(core.state_mutex);
    if (!copied) {
      drop_moved(key, [&](VelmoraDropTask& task) {
        task.phase = "failed";
        task.detail = "复制失败：" + copied.error();
      });
      return;
    }
    done += *copied;
    if (!drop_moved(key, [&](VelmoraDropTask& task) { task.done = done; })) return;
  }
  std::lock_guard lock(core.state_mutex);
  drop_moved(key, [&](VelmoraDropTask& task) {
    task.phase = "accepted";
    // Set to the total because the sum of copied bytes can differ from the listed sizes, for
    // instance when a file changed in between.
    task.done = task.total;
    task.completed_items = task.items;
    task.detail = "";
  });
}

void drop_request(Session& session, const std::string& session_id, const json& request) {
  const auto job = integer_member(request, "job");
  // A refused request leaves no record in the list; the event with phase "error" is its only
  // trace. "job" is null when the request had no usable one.
  auto refuse = [&](const std::string& detail) {
    ordered reply;
    reply["job"] = job ? json(*job) : json(nullptr);
    reply["phase"] = "error";
    reply["detail"] = detail;
    answer(session, "velmora_drop", reply);
  };
  if (!session.velmora.active || !flag_on(session.velmora.additions, "velmora_native_drop")) {
    refuse(kNotProduct);
    return;
  }
  std::vector<std::string> paths;
  auto listed = request.find("paths");
  if (listed != request.end() && listed->is_array()) {
    for (const json& path : *listed) {
      // Entries that are not texts are skipped; the request is refused only when no path remains.
      if (path.is_string()) paths.push_back(path.get<std::string>());
    }
  }
  const auto display = integer_member(request, "display");
  // The display has to exist, but it does not influence where the files go.
  if (!job || paths.empty() || !display || *display < 0 ||
      static_cast<std::size_t>(*display) >= session.velmora.displays.size()) {
    refuse("拖放请求无效。");
    return;
  }
  VelmoraDropTask task;
  // Numbered by a counter shared by all sessions, since job numbers come from the requests and may
  // repeat.
  task.key = "drop-" + std::to_string(++state().next_velmora_drop);
  task.session_id = session_id;
  task.peer_id = session.peer_id;
  task.job = *job;
  // One item is shown by its file name, several by their count: three give "3 个项目".
  task.name = paths.size() == 1 ? fs::path(paths[0]).filename().string() : std::to_string(paths.size()) + " 个项目";
  task.items = static_cast<int64_t>(paths.size());
  state().velmora_drops.push_back(task);
  while (state().velmora_drops.size() > kKeptDrops) state().velmora_drops.pop_front();
  // Posted before the work is handed over, so this event precedes those of copy_drop.
  post_drop_phase(session, task);
  const fs::path root = session_remote_root(session);
  // The worker gets copies and the key rather than the record, which may be trimmed from the list
  // meanwhile. The cancel flag is shared, so setting it through the record reaches the running
  // copy.
  if (!Core::instance().workers.post([key = task.key, paths, root, cancel = task.cancel] { copy_drop(key, paths, root, cancel); })) {
    drop_moved(task.key, [](VelmoraDropTask& t) {
      t.phase = "failed";
      t.detail = "拖放未能开始。";
    });
  }
}

}  // namespace

void velmora_session_request(Session& session, const std::string& session_id, const std::string& key,
                             const std::string& value) {
  const json request = json::parse(value, nullptr, false);
  // Text that does not parse, or is no object, is handled as an empty object, so it still reaches
  // the handler for its key and its refusals.
  const json object = request.is_object() ? request : json::object();
  if (key == "velmora-display") {
    display_request(session, object);
  } else if (key == "velmora-workspace") {
    workspace_request(session, object);
  } else if (key == "velmora-drop") {
    drop_request(session, session_id, object);
  } else {
    // An unknown key is answered under its own name: "velmora-foo" gets a "velmora_foo" event
    // carrying the failure.
    std::string event = key;
    std::replace(event.begin(), event.end(), '-', '_');
    post_event(session, json{{"name", event}, {"value", failure(request_id_of(object), kNotProduct).dump()}});
  }
}

nlohmann::ordered_json velmora_drop_records() {
  ordered list = ordered::array();
  for (const VelmoraDropTask& task : state().velmora_drops) {
    ordered record;
    record["owner"] = kDropOwner;
    record["key"] = task.key;
    record["peer_key"] = task.peer_id;
    record["phase"] = task.phase;
    record["sequence"] = task.sequence;
    record["direction"] = "send";
    record["name"] = task.name;
    // Left out while preparing, because copy_drop sets the total only when it has listed the
    // files.
    if (task.phase != "preparing") record["total"] = task.total;
    record["done"] = task.done;
    record["detail"] = task.detail;
    // Has to match the phases that cancel_velmora_drop accepts.
    record["cancelable"] = task.phase == "preparing" || task.phase == "transferring";
    record["cancel_requested"] = task.cancel->load();
    record["peer"] = task.peer_id;
    record["items"] = task.items;
    record["completed_items"] = task.completed_items;
    list.push_back(std::move(record));
  }
  return list;
}

std::optional<std::string> cancel_velmora_drop(const nlohmann::json& request) {
  // Three outcomes: no value when the request is not for this owner, a text when the drop cannot
  // be canceled, and an empty text when the cancel was taken.
  if (!request.is_object() || text_member(request, "owner") != kDropOwner) return std::nullopt;
  VelmoraDropTask* task = find_drop(text_member(request, "key"));
  if (task == nullptr || (task->phase != "preparing" && task->phase != "transferring")) {
    return std::string("传输任务无法取消");
  }
  // Only asks for the stop: the phase turns to "canceled" when copy_drop next looks at the flag,
  // and until then the record shows "cancel_requested".
  task->cancel->store(true);
  ++task->sequence;
  return std::string();
}

bool velmora_peer_command(Session& session, const nlohmann::json& command) {
  if (!command.is_object()) return false;
  VelmoraPeerSide& peer = session.velmora;
  if (auto platform = command.find("platform"); platform != command.end() && platform->is_string()) {
    peer.platform = platform->get<std::string>();
  }
  if (auto additions = command.find("additions"); additions != command.end() && additions->is_object()) {
    // Merged name by name, so flags from earlier commands stay unless they are given again.
    for (const auto& [name, value] : additions->items()) peer.additions[name] = value;
  }
  if (auto displays = command.find("displays"); displays != command.end() && displays->is_array()) {
    // A given list replaces the old one entirely, ownership included, while ids go on from
    // `next_id` and are not used twice.
    peer.displays.clear();
    peer.owned.clear();
    int32_t x = 0;
    for (const json& d : *displays) {
      const auto width = integer_member(d, "width");
      const auto height = integer_member(d, "height");
      // An element that is not an object has neither member, so it is turned down here as well.
      if (!width || !height || *width <= 0 || *height <= 0 || *width > kLargestScreen || *height > kLargestScreen) {
        return false;
      }
      peer.displays.push_back({peer.next_id++, x, 0, static_cast<int32_t>(*width), static_cast<int32_t>(*height)});
      // Screens stand side by side in the given order: widths 1280 and 1920 get x 0 and 1280.
      x += static_cast<int32_t>(*width);
      if (auto owned = d.find("owned"); owned != d.end() && owned->is_boolean() && owned->get<bool>()) {
        peer.owned.push_back(peer.displays.back().id);
      }
    }
  }
  // Any text is stored. "silent" suppresses answers in both modes, and only "move" lets workspaces
  // change.
  for (const char* mode : {"display_replies", "workspace_moves"}) {
    if (auto given = command.find(mode); given != command.end() && given->is_string()) {
      (std::string(mode) == "display_replies" ? peer.display_replies : peer.workspace_moves) = given->get<std::string>();
    }
  }
  // An active peer thus has a screen from the start, also after an empty "displays" list. This one
  // is not owned, so it cannot be closed.
  if (peer.displays.empty()) peer.displays.push_back({peer.next_id++, 0, 0, 1280, 720});
  // Until a command gets this far, the display, workspace and drop handlers refuse with
  // kNotProduct, apart from a display "cancel", which is ignored.
  peer.active = true;
  return true;
}

nlohmann::json velmora_peer_info_event(const Session& session) {
  const VelmoraPeerSide& peer = session.velmora;
  // Flags, numbers and nested lists are all sent as text here. The displays and additions come
  // from the same helpers as in post_display_list, so first and later lists have the same form.
  return json{{"name", "peer_info"},
              {"version", "1.3.0"},
              {"username", "loopback"},
              {"hostname", "loopback-mac"},
              {"platform", peer.platform},
              {"sas_enabled", "false"},
              {"current_display", "0"},
              {"displays", displays_json(peer).dump()},
              {"features", json{{"privacy_mode", true}}.dump()},
              {"resolutions", json{{"resolutions", json::array()}}.dump()},
              {"platform_additions", additions_json(peer).dump()}};
}

}  // namespace velmora::platform::parlane

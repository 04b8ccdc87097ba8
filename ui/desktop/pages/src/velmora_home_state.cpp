/*
 * Keeps the state behind the home page: reads device lists, favorites, connection states and
 * settings from the core as text, turns them into members and calls changed() when they differ or
 * an action moves on. start() runs one refresh() and arms a two-second timer that repeats it; a
 * refresh also starts a check for a pending pairing request. Actions such as forget() and
 * toggleFavorite() write to the core and then call refresh(), so new data reaches the members
 * through one path. A member coroutine can outlive the object, so it holds a copy of the shared
 * alive_ flag to learn after a co_await whether the members still exist. Flags such as refreshing
 * and connecting keep an operation from overlapping itself.
 */
#include "velmora/ui/desktop/pages/velmora_home_state.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "velmora/base/trim.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::pages {

namespace {

using common::VelmoraDevice;
using nlohmann::json;

constexpr const char* kRefreshFailed = "部分设备状态暂时无法读取，请检查后台服务。";

// A core read that must succeed; its failure passes on as an exception to the operation's failure path.
runtime::Task<std::string> read_common(bridge::ParlaneImpl* core, std::string key) {
  if (core == nullptr) throw std::runtime_error("the window is not bound to the core");
  auto asked = core->mainGetCommon(key);
  auto answer = co_await std::move(asked);
  if (!answer) throw std::runtime_error(answer.error().message);
  co_return std::move(*answer);
}

// Writes a setting, then reads "velmora-setting-result" and returns that text. A throw means the
// write or the read itself failed; what the core says about the setting comes back as the returned
// string, so callers have to look at both.
runtime::Task<std::string> write_common(bridge::ParlaneImpl* core, std::string key, std::string value) {
  if (core == nullptr) throw std::runtime_error("the window is not bound to the core");
  auto written = core->mainSetCommon(key, value);
  auto done = co_await std::move(written);
  if (!done) throw std::runtime_error(done.error().message);
  auto result = read_common(core, "velmora-setting-result");
  co_return co_await std::move(result);
}

std::vector<VelmoraDevice> list_or_throw(const std::string& text) {
  auto list = common::velmoraReadDeviceList(text);
  if (!list) throw std::runtime_error("a device list that is no JSON array");
  return std::move(*list);
}

}  // namespace

// Builds the card from the record's JSON text. The cases are tested in order of weight: a change
// in progress hides an old error, and an error hides the running text. For example
// {"enabled":true,"error":"x"} with busy false gives the warning symbol, the text "x" and a usable
// off button; with busy true it gives the hourglass and a disabled one.
VirtualDisplayCard VirtualDisplayCard::of(const std::string& record_text, bool busy) {
  // Parsing with exceptions off turns bad text into a discarded value, which is no object. Every
  // flag then reads false and the card stays hidden.
  const json record = json::parse(record_text.empty() ? std::string("{}") : record_text, nullptr, false);
  // Only a JSON true counts; a missing key, the number 1 or the string "true" reads as false.
  auto flag = [&record](const char* key) { return record.is_object() && record.contains(key) && record[key] == true; };
  auto text = [&record](const char* key) {
    if (!record.is_object() || !record.contains(key) || !record[key].is_string()) return std::string();
    return record[key].get<std::string>();
  };
  VirtualDisplayCard c;
  c.visible = flag("available") || flag("enabled") || flag("running") || flag("pending");
  if (!c.visible) return c;
  if (busy || flag("pending")) {
    c.symbol = "hourglass";
    c.text = "正在更新屏幕，请稍候…";
  } else if (!text("error").empty()) {
    c.symbol = "warning";
    c.text = text("error");
  } else if (flag("running")) {
    c.symbol = "check";
    c.text = "屏幕已就绪，可选择 1920 × 1080、2560 × 1440 等系统支持的尺寸。";
    c.second = "关闭新增屏幕不影响原有屏幕。";
  } else if (!text("message").empty()) {
    c.symbol = "info";
    c.text = text("message");
  } else {
    c.symbol = "info";
    // With available false, enabled alone can have made the card visible at this point, since
    // running and pending were ruled out above.
    c.text = flag("available") ? "未创建额外屏幕。" : "正在确认后台显示能力…";
  }
  c.offersOff = flag("enabled") || flag("running");
  c.offEnabled = c.offersOff && !busy && !flag("pending");
  return c;
}

VelmoraHomeState::VelmoraHomeState(VelmoraHomeDeps deps) : deps_(std::move(deps)) {}

// The flag is set before the members go, so a coroutine that resumes later sees false through its
// own copy of the pointer and leaves without using this object.
VelmoraHomeState::~VelmoraHomeState() {
  *alive_ = false;
  timer_.cancel();
}

void VelmoraHomeState::notify() {
  if (changed) changed();
}

void VelmoraHomeState::start() {
  runtime::start_detached(refresh());
  arm();
}

// Schedules a single shot that arms the next one, so the ticks go on until the timer is cancelled.
// Without a scheduler there are no ticks, and data is refreshed only by start() and the actions.
void VelmoraHomeState::arm() {
  if (deps_.scheduler == nullptr) return;
  std::weak_ptr<bool> alive = alive_;
  // The callback holds the flag weakly, so a waiting timer does not prolong its life; an expired
  // flag and a false one both mean the object is gone.
  timer_ = runtime::ScopedTimer(deps_.scheduler->post_after(std::chrono::seconds(2), [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    // The tick does not wait for this refresh. When one takes longer than two seconds, the next
    // tick's call returns at the refreshing test instead of running beside it.
    runtime::start_detached(refresh());
    arm();
  }));
}

void VelmoraHomeState::selectSection(int section) {
  selectedSection = section;
  notify();  // no refresh: the added-screen state of section 1 comes with the next tick
}

namespace {

// A free coroutine with parameters taken by value: its frame owns the lookup function, the cache
// and the id, and needs nothing from the home object. A failed read throws before the cache is
// touched, so a later lookup of that id asks again.
runtime::Task<std::string> remembered_key(std::function<bridge::ParlaneImpl*()> core,
                                          std::shared_ptr<std::map<std::string, std::string>> known, std::string id) {
  if (auto found = known->find(id); found != known->end()) co_return found->second;
  auto asked = read_common(core(), "velmora-session-peer-key:" + id);
  std::string key = co_await std::move(asked);
  known->emplace(id, key);
  co_return key;
}

}  // namespace

common::PeerKeyFunction VelmoraHomeState::peerKeys() const {
  // One tick asks the core once per id: the open tabs' keys are the same for every record it looks up. The
  // function holds its own copy of the core's lookup, so a lookup still running when the home goes keeps working.
  auto known = std::make_shared<std::map<std::string, std::string>>();
  return [core = deps_.core, known](std::string id) { return remembered_key(core, known, std::move(id)); };
}

// Collects everything into locals first and assigns the members in one stretch at the end, so a
// failure halfway leaves the previous values in place as a consistent set. Favorites and remote
// peers are optional: if their read fails, the old values stay and the rest is still published. A
// failure of the other core reads drops the whole round.
runtime::Task<void> VelmoraHomeState::refresh() {
  std::shared_ptr<bool> alive = alive_;
  // Started before the refreshing test, so pairing requests are looked for even while a slow
  // refresh is still running.
  runtime::start_detached(pollIncomingApproval());
  // A second caller returns at once and does not wait for the running refresh.
  if (refreshing) co_return;
  refreshing = true;
  bool failed = false;
  try {
    bridge::ParlaneImpl* core = deps_.core();
    auto lan_read = read_common(core, "velmora-devices");
    std::vector<VelmoraDevice> lan = list_or_throw(co_await std::move(lan_read));
    auto recent_read = read_common(core, "velmora-recent-devices");
    std::vector<VelmoraDevice> new_recent = list_or_throw(co_await std::move(recent_read));
    if (!*alive) co_return;
    std::optional<std::set<std::string>> new_favorites;
    if (core != nullptr) {
      auto fav_read = core->mainGetFav();
      auto favs = co_await std::move(fav_read);
      if (favs) new_favorites = std::set<std::string>(favs->begin(), favs->end());
    }
    std::optional<std::vector<VelmoraDevice>> new_peers;
    try {
      auto remote_read = read_common(core, "velmora-remote-state");
      const std::string remote = co_await std::move(remote_read);
      if (auto peers = common::velmoraReadRemotePeers(remote)) new_peers = std::move(*peers);
    } catch (const std::exception&) {
      // The remote peers stay as they are.
    }
    if (!*alive) co_return;
    std::map<std::string, std::string> windows;
    if (deps_.connectionStates) {
      auto asked = deps_.connectionStates();
      windows = co_await std::move(asked);
    }
    std::vector<std::string> open;
    // Only the window keys are needed for the matching; the state texts are fetched from windows
    // again once a key is found.
    for (const auto& [key, state] : windows) open.push_back(key);
    std::map<std::string, std::string> states;
    std::vector<VelmoraDevice> looked_up = new_recent;
    if (new_peers) looked_up.insert(looked_up.end(), new_peers->begin(), new_peers->end());
    // The tick's peer keys: each id read once, one read after another in the lookup's order. The reads use the
    // core's synchronous form of the same key: the same answers, without a round trip through the core's thread
    // and back for each of the few hundred records.
    std::map<std::string, std::string> known_keys;
    // Captures the local cache by reference, which holds because the loop below uses it without
    // any co_await in between. A failed read throws out of the loop and fails the whole refresh.
    common::PeerKeyNow key = [core, &known_keys](const std::string& id) -> std::string {
      if (auto found = known_keys.find(id); found != known_keys.end()) return found->second;
      if (core == nullptr) throw std::runtime_error("the window is not bound to the core");
      auto answer = core->mainGetCommonSync("velmora-session-peer-key:" + id);
      if (!answer) throw std::runtime_error(answer.error().message);
      return known_keys.emplace(id, std::move(*answer)).first->second;
    };
    for (const VelmoraDevice& record : looked_up) {
      const std::string target = common::velmoraRecordTarget(record);
      std::optional<std::string> found = common::velmoraExistingConnectionNow(target, open, key);
      if (found) {
        auto state = windows.find(*found);
        // The map is built anew each round, so a target whose window has closed simply has no
        // entry and its old state disappears.
        states[target] = state != windows.end() ? state->second : std::string();
      }
    }
    const std::string order_text = core != nullptr ? core->mainGetLocalOption("velmora-favorite-order").value_or("") : "";
    auto computer_read = read_common(core, "velmora-this-computer");
    const std::string computer = co_await std::move(computer_read);
    // The parse is only a check; the member receives the raw text. Text that is not an object
    // fails the round, so thisComputer is never replaced by it here.
    if (!json::parse(computer, nullptr, false).is_object()) throw std::runtime_error("this computer is no object");
    std::optional<std::string> display;
    // The added screen is read only while section 1 is selected; elsewhere virtualDisplay keeps
    // its last value. Empty text counts as "{}", invalid JSON fails the round, and valid JSON that
    // is no object leaves the old value.
    if (selectedSection == 1) {
      auto display_read = read_common(core, "velmora-virtual-display");
      std::string text = co_await std::move(display_read);
      if (text.empty()) text = "{}";
      const json decoded = json::parse(text, nullptr, false);
      if (decoded.is_discarded()) throw std::runtime_error("the added screen's state is no JSON");
      if (decoded.is_object()) display = text;
    }
    // Receiving needs direct-server to be "Y" and stop-service to be anything but "Y". With
    // direct-server "Y" and stop-service unset it is true; with both "Y" it is false.
    const bool new_receiving = core != nullptr && core->mainGetOptionSync("direct-server").value_or("") == "Y" &&
                               core->mainGetOptionSync("stop-service").value_or("") != "Y";
    // The last test before the members are written. Nothing below suspends, so the object cannot
    // go away through a wait between the assignments.
    if (!*alive) co_return;
    recent = std::move(new_recent);
    thisComputer = computer;
    if (new_favorites) favorites = std::move(*new_favorites);
    connectionStates = std::move(states);
    if (new_peers) remotePeers = std::move(*new_peers);
    // While a reorder is being stored, order_text may still hold the old order, and taking it
    // would make the moved row jump back.
    if (!reordering) favoriteOrder = common::velmoraReadOrder(order_text);
    if (display) virtualDisplay = *display;
    receiving = new_receiving;
    notify();
    // Set last, so whoever reacts to the device list finds the other members of this round already
    // in place.
    devices.set(std::move(lan));
  } catch (const std::exception&) {
    failed = true;
  }
  if (!*alive) co_return;
  if (failed) {
    message = kRefreshFailed;
    notify();
  }
  refreshing = false;
}

// Shows each pending request once. approvalId remembers the last one shown, so ticks that still
// report the same id after the dialog has closed do not open it again. approvalPolling stays set
// while the dialog is open, which holds back the polls of later ticks.
runtime::Task<void> VelmoraHomeState::pollIncomingApproval() {
  if (approvalPolling || approvalOpen || (deps_.ready && !deps_.ready())) co_return;
  std::shared_ptr<bool> alive = alive_;
  approvalPolling = true;
  try {
    auto asked = read_common(deps_.core(), "velmora-incoming-pair");
    const std::string answer = co_await std::move(asked);
    if (!*alive) co_return;
    const json value = json::parse(answer, nullptr, false);
    if (value.is_discarded()) throw std::runtime_error("the pending request is no JSON");
    if (value.is_null()) {
      // No request is pending, so the remembered id is dropped; the same id would be shown again
      // if it came back later.
      approvalId.clear();
      approvalPolling = false;
      co_return;
    }
    if (!value.is_object()) {
      approvalPolling = false;
      co_return;
    }
    auto id = value.find("id");
    if (id == value.end() || !id->is_string()) throw std::runtime_error("a request without a text id");
    if (id->get<std::string>() == approvalId) {
      approvalPolling = false;
      co_return;
    }
    // Id and open flag are set before the dialog is awaited, and the handler below resets both on
    // failure so that a later tick can try the same request again.
    approvalId = id->get<std::string>();
    approvalOpen = true;
    // A "kind" that is present but no string makes value() throw, which ends in the handler below
    // like any other malformed request.
    if (value.value("kind", std::string()) == "controller-reapproval" && deps_.windowOnTop) deps_.windowOnTop();
    if (deps_.env == nullptr || deps_.dialogs == nullptr) throw std::runtime_error("the window has no dialogs");
    auto dialog = common::showVelmoraIncomingPair(*deps_.env, *deps_.dialogs, answer, deps_.allowBlocked);
    co_await std::move(dialog);
    if (!*alive) co_return;
    approvalOpen = false;
    approvalPolling = false;
  } catch (const std::exception&) {
    if (!*alive) co_return;
    approvalId.clear();
    approvalOpen = false;
    approvalPolling = false;
  }
}

// Brings an existing window for the target to the front if there is one, and opens a new
// connection only when none is found. connecting stays true until any notice has been closed, so
// further calls are ignored until then.
runtime::Task<void> VelmoraHomeState::connectTo(std::string target_text) {
  const std::string target(velmora::trim_unicode_whitespace(target_text));
  if (connecting || target.empty()) co_return;
  std::shared_ptr<bool> alive = alive_;
  connecting = true;
  notify();
  bool failed = false;
  try {
    std::map<std::string, std::string> windows;
    if (deps_.connectionStates) {
      auto asked = deps_.connectionStates();
      windows = co_await std::move(asked);
    }
    std::vector<std::string> open;
    for (const auto& [key, state] : windows) open.push_back(key);
    common::PeerKeyFunction key = peerKeys();
    auto lookup = common::velmoraExistingConnection(target, open, key);
    std::optional<std::string> found = co_await std::move(lookup);
    if (!*alive) co_return;
    if (found) {
      bool shown = false;
      if (deps_.showConnection) {
        auto showing = deps_.showConnection(*found);
        shown = co_await std::move(showing);
      }
      // Reached when the window did not answer or no showConnection is set. The user gets a notice
      // and no second connection is opened. The flag is tested again because showing the window
      // may have suspended.
      if (!shown && *alive && deps_.dialogs != nullptr) {
        auto notice = common::showVelmoraConnectionCheck(*deps_.dialogs, "已有连接窗口暂时未响应，请稍后再试。");
        (void)co_await std::move(notice);
      }
    } else if (deps_.connect) {
      auto connected = deps_.connect(target);
      co_await std::move(connected);
    }
  } catch (const std::exception&) {
    // co_await is not allowed inside a catch handler, so the failure is only noted here and the
    // dialog follows after the block.
    failed = true;
  }
  if (!*alive) co_return;
  if (failed && deps_.dialogs != nullptr) {
    auto notice = common::showVelmoraConnectionCheck(*deps_.dialogs, "未能打开远控窗口，请重新连接。已有连接会保留。");
    (void)co_await std::move(notice);
    if (!*alive) co_return;
  }
  connecting = false;
  notify();
}

// Asks the core to discover devices and then refreshes. The failure message here covers the
// discovery call only: refresh() handles its own read errors and sets its own message.
runtime::Task<void> VelmoraHomeState::discover() {
  if (discovering) co_return;
  std::shared_ptr<bool> alive = alive_;
  discoveringNotifier.set(true);
  discovering = true;
  message.clear();
  notify();
  bool failed = false;
  try {
    bridge::ParlaneImpl* core = deps_.core();
    if (core == nullptr) throw std::runtime_error("unbound");
    auto asked = core->mainDiscover();
    auto done = co_await std::move(asked);
    if (!done) throw std::runtime_error(done.error().message);
    auto refreshed = refresh();
    co_await std::move(refreshed);
  } catch (const std::exception&) {
    failed = true;
  }
  if (!*alive) co_return;
  if (failed) message = "发现设备失败，仍可输入 IP 连接。";
  discovering = false;
  discoveringNotifier.set(false);
  notify();
}

// Favorites are matched by record key, while connection states are looked up by record target; the
// two come from different functions and should not be swapped.
bool VelmoraHomeState::isFavorite(const VelmoraDevice& record) const {
  return favorites.count(common::velmoraRecordKey(record)) != 0;
}

std::string VelmoraHomeState::connectionState(const VelmoraDevice& record) const {
  auto found = connectionStates.find(common::velmoraRecordTarget(record));
  return found != connectionStates.end() ? found->second : std::string();
}

// Merges remote peers and recent devices by key, then filters and sorts. Remote peers A, B and
// recent devices B', C give A, B', C: B keeps its place but shows the recent record's data. A
// favorite key with no record in either list does not appear.
std::vector<VelmoraDevice> VelmoraHomeState::favoriteRecords() const {
  std::vector<VelmoraDevice> merged;
  std::map<std::string, std::size_t> at;
  auto take = [&](const VelmoraDevice& record) {
    const std::string key = common::velmoraRecordKey(record);
    auto found = at.find(key);
    if (found != at.end()) {
      merged[found->second] = record;  // a later record's data, the earlier one's place
    } else {
      at[key] = merged.size();
      merged.push_back(record);
    }
  };
  for (const auto& r : remotePeers) take(r);
  for (const auto& r : recent) take(r);
  std::vector<VelmoraDevice> kept;
  for (const auto& r : merged) {
    if (isFavorite(r)) kept.push_back(r);
  }
  return common::velmoraOrdered(kept, favoriteOrder, [](const VelmoraDevice& r) { return common::velmoraRecordKey(r); });
}

// Flips the record in the core's current list rather than in the local favorites, which may be up
// to a tick old. With a stored list a, b the key b leaves a, and the key c gives a, b, c. The
// local set changes only through the refresh that follows.
runtime::Task<void> VelmoraHomeState::toggleFavorite(VelmoraDevice record) {
  if (savingFavorite) co_return;
  std::shared_ptr<bool> alive = alive_;
  savingFavorite = true;
  notify();
  bool failed = false;
  try {
    bridge::ParlaneImpl* core = deps_.core();
    if (core == nullptr) throw std::runtime_error("unbound");
    auto read = core->mainGetFav();
    auto list = co_await std::move(read);
    if (!list) throw std::runtime_error(list.error().message);
    std::vector<std::string> favs = std::move(*list);
    const std::string key = common::velmoraRecordKey(record);
    auto found = std::find(favs.begin(), favs.end(), key);
    if (found != favs.end()) {
      favs.erase(found);
    } else {
      favs.push_back(key);
    }
    auto store = core->mainStoreFav(favs);
    auto stored = co_await std::move(store);
    if (!stored) throw std::runtime_error(stored.error().message);
    if (!*alive) co_return;
    savingFavorite = false;
    auto refreshed = refresh();
    co_await std::move(refreshed);
  } catch (const std::exception&) {
    failed = true;
  }
  if (!*alive) co_return;
  if (failed) message = "常用终端未能保存，请重试。";
  savingFavorite = false;
  notify();
}

runtime::Task<void> VelmoraHomeState::forget(VelmoraDevice record) {
  std::shared_ptr<bool> alive = alive_;
  try {
    const bool controller = common::velmoraIsControllerRecord(record);
    // Controllers and peers are forgotten through different keys with different values: a composed
    // value for a controller, the plain target for a peer.
    auto written = controller ? write_common(deps_.core(), "velmora-forget-controller", common::velmoraForgetControllerValue(record))
                              : write_common(deps_.core(), "velmora-forget-peer", common::velmoraRecordTarget(record));
    const std::string result = co_await std::move(written);
    if (!*alive) co_return;
    // The core's text is taken as it is, so an empty result clears the previous message.
    message = result;
    notify();
    auto refreshed = refresh();
    co_await std::move(refreshed);
  } catch (const std::exception&) {
    if (!*alive) co_return;
    message = "操作未完成，请重试。";
    notify();
  }
}

// Returns the core's result text to the caller and leaves message alone. Only an empty result
// triggers a refresh. There is no handler here, so a failed read or write reaches the caller as an
// exception.
runtime::Task<std::string> VelmoraHomeState::saveDisplayName(std::string name) {
  std::shared_ptr<bool> alive = alive_;
  auto written = write_common(deps_.core(), "velmora-display-name", name);
  const std::string result = co_await std::move(written);
  if (result.empty() && *alive) {
    auto refreshed = refresh();
    co_await std::move(refreshed);
  }
  co_return result;
}

runtime::Task<void> VelmoraHomeState::setVirtualDisplay(bool on) {
  if (changingVirtualDisplay) co_return;
  std::shared_ptr<bool> alive = alive_;
  changingVirtualDisplay = true;
  notify();
  try {
    auto written = write_common(deps_.core(), "velmora-virtual-display", on ? "Y" : "N");
    const std::string result = co_await std::move(written);
    if (!*alive) co_return;
    message = result;
    notify();
    auto refreshed = refresh();
    // The changing flag stays set across this refresh, so it is cleared only after the refresh
    // call has returned.
    co_await std::move(refreshed);
  } catch (...) {
    // Clears the flag for every kind of exception before passing it on; otherwise the guard at the
    // top would refuse all later changes. The caller has to handle the exception.
    if (*alive) {
      changingVirtualDisplay = false;
      notify();
    }
    throw;
  }
  if (!*alive) co_return;
  changingVirtualDisplay = false;
  notify();
}

// The indices refer to the list as favoriteRecords() returns it. The new order is shown at once
// and stored afterwards, with reordering set so that a refresh in between does not replace it. If
// storing fails, the new order stays on show until a refresh reads the stored one.
runtime::Task<void> VelmoraHomeState::reorderFavorites(std::size_t from, std::size_t to) {
  std::vector<VelmoraDevice> shown = favoriteRecords();
  common::velmoraMoveRow(shown, from, to);
  std::vector<std::string> keys;
  for (const auto& r : shown) keys.push_back(common::velmoraRecordKey(r));
  std::shared_ptr<bool> alive = alive_;
  favoriteOrder = keys;
  reordering = true;
  notify();
  bool failed = false;
  try {
    bridge::ParlaneImpl* core = deps_.core();
    if (core == nullptr) throw std::runtime_error("unbound");
    auto store = core->mainSetLocalOption("velmora-favorite-order", common::velmoraOrderText(keys));
    auto stored = co_await std::move(store);
    if (!stored) throw std::runtime_error(stored.error().message);
  } catch (const std::exception&) {
    failed = true;
  }
  if (!*alive) co_return;
  reordering = false;
  if (failed) message = "排序未能保存，请重试。";
  notify();
}

}  // namespace velmora::ui::desktop::pages

#include "velmora/ui/desktop/pages/velmora_remote_state.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::pages {

namespace {

using common::VelmoraDevice;
using nlohmann::json;

constexpr const char* kReadFailed = "远程状态暂时无法读取，请稍后重试。";
constexpr const char* kCommandFailed = "操作未完成，请重试。";
constexpr const char* kOrderKey = "velmora-remote-order";

runtime::Task<std::string> read_common(bridge::ParlaneImpl* core, std::string key) {
  if (core == nullptr) throw std::runtime_error("the window is not bound to the core");
  auto asked = core->mainGetCommon(key);
  auto answer = co_await std::move(asked);
  if (!answer) throw std::runtime_error(answer.error().message);
  co_return std::move(*answer);
}

// A product write and the core's answer to it ("velmora-setting-result").
runtime::Task<std::string> write_common(bridge::ParlaneImpl* core, std::string key, std::string value) {
  if (core == nullptr) throw std::runtime_error("the window is not bound to the core");
  auto written = core->mainSetCommon(key, value);
  auto done = co_await std::move(written);
  if (!done) throw std::runtime_error(done.error().message);
  auto result = read_common(core, "velmora-setting-result");
  co_return co_await std::move(result);
}

bool flag_of(const std::string& object_text, const char* key) {
  const json value = json::parse(object_text, nullptr, false);
  if (!value.is_object()) return false;
  auto found = value.find(key);
  return found != value.end() && *found == true;
}

std::string id_of(const VelmoraDevice& peer) { return peer.id.value_or(""); }

}  // namespace

VelmoraRemoteState::VelmoraRemoteState(VelmoraRemoteDeps deps) : deps_(std::move(deps)) {}

VelmoraRemoteState::~VelmoraRemoteState() {
  *alive_ = false;
  timer_.cancel();
  notice_timer_.cancel();
}

void VelmoraRemoteState::notify() {
  if (changed) changed();
}

void VelmoraRemoteState::start() {
  runtime::start_detached(refresh());
  arm();
}

void VelmoraRemoteState::arm() {
  if (deps_.scheduler == nullptr) return;
  std::weak_ptr<bool> alive = alive_;
  timer_ = runtime::ScopedTimer(deps_.scheduler->post_after(std::chrono::seconds(3), [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    runtime::start_detached(refresh());
    arm();
  }));
}

bool VelmoraRemoteState::available() const { return flag_of(stateText, "available"); }
bool VelmoraRemoteState::componentReady() const { return flag_of(stateText, "component_ready"); }
bool VelmoraRemoteState::enabled() const { return flag_of(stateText, "enabled"); }

std::vector<VelmoraDevice> VelmoraRemoteState::peers() const {
  auto read = common::velmoraReadRemotePeers(stateText);
  if (!read) return {};
  return common::velmoraOrdered(*read, order, id_of);
}

std::string VelmoraRemoteState::connectionState(const std::string& id) const {
  auto found = connectionStates.find(id);
  return found != connectionStates.end() ? found->second : std::string();
}

std::string VelmoraRemoteState::subtitle(const VelmoraDevice& peer) const {
  const std::string id = id_of(peer);
  std::string text = peer.platform && !peer.platform->empty() ? *peer.platform : std::string("电脑");
  text += " · 跨网直连";
  const std::string state = connectionState(id);
  if (opening.count(id) != 0 || state == "connecting") {
    text += " · 正在连接";
  } else if (state == "attention") {
    text += " · 待处理";
  }
  return text;
}

runtime::Task<void> VelmoraRemoteState::refreshDone() {
  if (!refreshing || deps_.scheduler == nullptr) co_return;
  runtime::Completer<void> done(*deps_.scheduler);
  waiting_.push_back(done);
  auto waited = done.task();
  co_await std::move(waited);
}

runtime::Task<void> VelmoraRemoteState::refresh() {
  if (refreshing) co_return;
  std::shared_ptr<bool> alive = alive_;
  refreshing = true;
  bool failed = false;
  try {
    bridge::ParlaneImpl* core = deps_.core ? deps_.core() : nullptr;
    auto state_read = read_common(core, "velmora-remote-state");
    const std::string text = co_await std::move(state_read);
    if (!*alive) co_return;
    const json decoded = json::parse(text, nullptr, false);
    if (decoded.is_discarded()) throw std::runtime_error("the remote state is no JSON");
    auto fav_read = core->mainGetFav();
    auto favs = co_await std::move(fav_read);
    if (!favs) throw std::runtime_error(favs.error().message);
    if (!*alive) co_return;
    auto order_read = core->mainGetLocalOption(kOrderKey);
    if (!order_read) throw std::runtime_error(order_read.error().message);
    std::map<std::string, std::string> states;
    if (connectMode() && deps_.connectionStates) {
      auto asked = deps_.connectionStates();
      states = co_await std::move(asked);
      if (!*alive) co_return;
    }
    // A value that is no object (an array, a number) changes nothing and says nothing.
    if (decoded.is_object()) {
      stateText = text;
      connectionStates = std::move(states);
      favorites = std::set<std::string>(favs->begin(), favs->end());
      if (!orderSaving) order = common::velmoraReadOrder(*order_read);
    }
  } catch (const std::exception&) {
    failed = true;
  }
  if (!*alive) co_return;
  if (failed) message = kReadFailed;  // the last good state stays; a good refresh leaves an earlier message
  refreshing = false;
  std::vector<runtime::Completer<void>> waiting;
  waiting.swap(waiting_);
  for (const auto& w : waiting) w.complete();
  notify();
}

runtime::Task<void> VelmoraRemoteState::save(std::string key, std::string value) {
  if (saving) co_return;
  std::shared_ptr<bool> alive = alive_;
  saving = true;
  message.clear();
  notify();
  try {
    auto written = write_common(deps_.core ? deps_.core() : nullptr, key, value);
    const std::string result = co_await std::move(written);
    if (!*alive) co_return;
    message = result.empty() ? std::string("已保存") : result;
    if (result.empty() && key == "velmora-remote-import") invitation.clear();
    notify();
    auto refreshed = refresh();
    co_await std::move(refreshed);
  } catch (const std::exception&) {
    if (!*alive) co_return;
    message = kCommandFailed;
  }
  if (!*alive) co_return;
  saving = false;
  notify();
}

runtime::Task<void> VelmoraRemoteState::setAccess(bool on) {
  // The card offers no change while a command runs or the component is missing.
  if (saving || !componentReady()) co_return;
  std::shared_ptr<bool> alive = alive_;
  if (deps_.unlocked && !deps_.unlocked()) {
    if (deps_.unlock) {
      auto unlocking = deps_.unlock();
      co_await std::move(unlocking);
    }
    if (!*alive || !deps_.unlocked()) co_return;
  }
  auto saved = save("velmora-remote-enable", on ? "Y" : "N");
  co_await std::move(saved);
}

runtime::Task<void> VelmoraRemoteState::copyInvitation() {
  std::shared_ptr<bool> alive = alive_;
  try {
    auto asked = read_common(deps_.core ? deps_.core() : nullptr, "velmora-remote-invitation");
    const std::string text = co_await std::move(asked);
    if (!*alive) co_return;
    if (text.empty()) {
      message = "请先开启允许远程直连，并确认后台服务可用。";
      notify();
      co_return;
    }
    if (!deps_.copy || !deps_.copy(text)) throw std::runtime_error("the clipboard took nothing");
    message.clear();
    noticeShown = true;
    if (deps_.scheduler != nullptr) {
      std::weak_ptr<bool> token = alive_;
      notice_timer_ = runtime::ScopedTimer(deps_.scheduler->post_after(std::chrono::seconds(2), [this, token] {
        if (token.expired() || !*token.lock()) return;
        noticeShown = false;
        notify();
      }));
    }
    notify();
    if (copied) copied();
  } catch (const std::exception&) {
    if (!*alive) co_return;
    message = "复制失败，请检查后台服务。";
    notify();
  }
}

runtime::Task<void> VelmoraRemoteState::importInvitation() {
  const std::string pasted = invitation;
  auto saved = save("velmora-remote-import", pasted);
  co_await std::move(saved);
}

runtime::Task<void> VelmoraRemoteState::connectPeer(std::string id) {
  std::shared_ptr<bool> alive = alive_;
  if (opening.count(id) != 0 || connectionStates.count(id) != 0) {
    bool shown = false;
    if (deps_.showConnection) {
      auto showing = deps_.showConnection(id);
      shown = co_await std::move(showing);
      if (!*alive) co_return;
    }
    if (!shown) {
      message = opening.count(id) != 0 ? "连接窗口正在打开，请稍候。" : "暂时无法显示连接窗口，请稍后重试。";
      notify();
    }
    co_return;
  }
  if (saving || !deps_.connect) co_return;
  opening.insert(id);
  message.clear();
  notify();
  try {
    auto connected = deps_.connect(id);
    co_await std::move(connected);
    if (!*alive) co_return;
    auto running = refreshDone();
    co_await std::move(running);
    if (!*alive) co_return;
    auto refreshed = refresh();
    co_await std::move(refreshed);
  } catch (const std::exception&) {
    if (!*alive) co_return;
    message = "未能打开连接窗口，请重试。";
  }
  if (!*alive) co_return;
  opening.erase(id);
  notify();
}

runtime::Task<void> VelmoraRemoteState::toggleFavorite(std::string id) {
  if (saving) co_return;
  std::shared_ptr<bool> alive = alive_;
  try {
    bridge::ParlaneImpl* core = deps_.core ? deps_.core() : nullptr;
    if (core == nullptr) throw std::runtime_error("unbound");
    auto read = core->mainGetFav();
    auto list = co_await std::move(read);
    if (!list) throw std::runtime_error(list.error().message);
    std::vector<std::string> favs = std::move(*list);
    auto found = std::find(favs.begin(), favs.end(), id);
    if (found != favs.end()) {
      favs.erase(found);
    } else {
      favs.push_back(id);
    }
    auto store = core->mainStoreFav(favs);
    auto stored = co_await std::move(store);
    if (!stored) throw std::runtime_error(stored.error().message);
    if (!*alive) co_return;
    auto refreshed = refresh();
    co_await std::move(refreshed);
  } catch (const std::exception&) {
    if (!*alive) co_return;
    message = "常用终端未能保存，请重试。";
    notify();
  }
}

runtime::Task<void> VelmoraRemoteState::remove(std::string id) {
  if (saving) co_return;
  std::shared_ptr<bool> alive = alive_;
  try {
    auto forgotten = write_common(deps_.core ? deps_.core() : nullptr, "velmora-forget-peer", id);
    const std::string answer = co_await std::move(forgotten);
    if (!*alive) co_return;
    if (!answer.empty()) {
      message = answer;  // the pairing stays: the saved device is not removed either
      notify();
      co_return;
    }
  } catch (const std::exception&) {
    if (!*alive) co_return;
    message = kCommandFailed;
    notify();
    co_return;
  }
  auto saved = save("velmora-remote-remove", id);
  co_await std::move(saved);
}

runtime::Task<void> VelmoraRemoteState::reorder(std::size_t from, std::size_t to) {
  std::vector<VelmoraDevice> shown = peers();
  common::velmoraMoveRow(shown, from, to);
  std::vector<std::string> ids;
  for (const auto& p : shown) ids.push_back(id_of(p));
  std::shared_ptr<bool> alive = alive_;
  order = ids;
  orderSaving = true;
  notify();
  bool failed = false;
  try {
    bridge::ParlaneImpl* core = deps_.core ? deps_.core() : nullptr;
    if (core == nullptr) throw std::runtime_error("unbound");
    auto store = core->mainSetLocalOption(kOrderKey, common::velmoraOrderText(ids));
    auto stored = co_await std::move(store);
    if (!stored) throw std::runtime_error(stored.error().message);
  } catch (const std::exception&) {
    failed = true;
  }
  if (!*alive) co_return;
  orderSaving = false;
  if (failed) message = "排序未能保存，请重试。";
  notify();
}

}  // namespace velmora::ui::desktop::pages

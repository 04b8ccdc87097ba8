/*
 * Runs the checklist that prepares a computer for incoming connections and tells the core whether
 * the whole list passes. refresh() tests the items in a fixed order and then sets a timer for the
 * next round; activate() explains one item, carries out its step and refreshes again. refreshing_
 * keeps refreshes from overlapping, and busy_ holds them back while a diagnosis, an action or a
 * restart runs. The coroutines test a weak pointer to alive_ after a wait before they touch
 * members again, and closed_ makes them stop early once shutdown() has begun. Listeners hear of
 * changes through notify(), while message_ holds the latest text for the user.
 */
#include "velmora/ui/models/velmora_preparation.hpp"

#include "velmora/base/trim.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"

namespace velmora::ui::models {

namespace {

const char* const kCheckFailed = "部分项目暂时无法检查，请重新检查。其他已就绪项目会保留。";
const char* const kNoPicture = "系统已允许屏幕访问，但后台尚未取得可用画面。请重新检查，或集中重新启动。";
const char* const kNotConfirmed = "后台暂时未确认准备状态，请检查后台服务后重试。";
const char* const kMigrationFailed = "之前的准备记录暂时无法恢复，请重新检查。";
const char* const kActionFailed = "操作未完成，请重新检查；系统可能要求退出并重新打开软件。";

// Gives an empty object for text that is not a JSON object, so callers can use find() without
// further tests.
Json decode_object(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  return value.is_object() ? value : Json::object();
}

// Empty when there is no core or the call failed, which callers must keep apart from an empty
// text. The key is taken by value because the coroutine may run on after the caller's temporary is
// gone.
runtime::Task<std::optional<std::string>> get_common(bridge::ParlaneImpl* core, std::string key) {
  if (core == nullptr) co_return std::nullopt;
  auto asked = core->mainGetCommon(key);
  auto answer = co_await asked;
  if (!answer) co_return std::nullopt;
  co_return *answer;
}

// Sets a product key and reads what the core made of it: none when the call failed.
runtime::Task<std::optional<std::string>> set_common(bridge::ParlaneImpl* core, std::string key, std::string value) {
  if (core == nullptr) co_return std::nullopt;
  auto written = core->mainSetCommon(key, value);
  auto done = co_await written;
  if (!done) co_return std::nullopt;
  // The write reports only that the call went through. This text carries the verdict:
  // refreshSteps() takes empty as accepted and shows anything else to the user.
  auto result = core->mainGetCommonSync("velmora-setting-result");
  if (!result) co_return std::nullopt;
  co_return *result;
}

}  // namespace

// The ids are also the keys of results_ and the names that act() branches on. A new item needs a
// check in refreshSteps() as well, or allPassed() can never become true.
const std::vector<PreparationItem>& preparationItems() {
  static const std::vector<PreparationItem> items = {
      {"install", "安装 Velmora", "将软件安装到本机固定位置，保证后台服务和系统授权指向同一个软件。"},
      {"service", "安装并启用后台服务",
       "关闭主窗口或电脑锁屏后，仍由同一个软件的后台服务接受已允许的连接。安装时系统可能要求管理员确认。"},
      {"screen", "屏幕录制", "用于把这台电脑的屏幕传给连接它的电脑。请在系统设置中允许 Velmora；不会保存屏幕录像。"},
      {"accessibility", "辅助功能", "用于把远程键盘、鼠标操作送到这台电脑。请在系统设置中允许 Velmora。"},
      {"input", "输入监控", "用于处理远程控制的键盘输入及快捷键。请在系统设置中允许 Velmora。"},
      {"microphone", "麦克风访问", "用于远程音频功能。不会在准备过程中录音；请允许 Velmora 使用麦克风。"},
      {"network", "本地网络访问",
       "用于发现和连接同一网络里的电脑。点击继续后会执行一次本地网络检查；如果系统询问，请允许。"},
      {"settings", "配置允许接入的系统账号",
       "为此电脑选择允许远程登录的本地账号。配对不需要解锁设置；修改接入账号时才需要管理员或设置 PIN 确认。"},
  };
  return items;
}

// These ids double as member names in both halves of the permission report, so they must match
// what the core sends.
const std::vector<std::string>& preparationPermissionIds() {
  static const std::vector<std::string> ids = {"screen", "accessibility", "input", "microphone"};
  return ids;
}

std::string VelmoraPermissionStatus::description() const {
  switch (state) {
    case VelmoraPermissionState::checking: return "正在检查当前程序与后台进程";
    case VelmoraPermissionState::ready: return "当前程序与后台均已获准";
    case VelmoraPermissionState::grant: return "当前版本尚未获准 · 点击查看处理方式";
    case VelmoraPermissionState::restart: return "窗口与后台状态不同 · 可集中重新启动";
    case VelmoraPermissionState::legacy: return "检测到旧版授权记录 · 点击查看修复方式";
    case VelmoraPermissionState::unknown: return "暂时无法确认 · 请重新检查";
  }
  return {};
}

// Compares the window's view with the receiver's. Both true gives ready and one of each gives
// restart, for example when the window has the screen permission and the background process does
// not yet. Both false gives legacy if the id is in the legacy set, otherwise grant. Anything
// absent or of the wrong type gives unknown.
VelmoraPermissionStatus VelmoraPermissionStatus::resolve(const Json& permissions, const std::string& id,
                                                         const std::set<std::string>& legacy) {
  const VelmoraPermissionStatus unknown{VelmoraPermissionState::unknown};
  if (!permissions.is_object()) return unknown;
  auto gui = permissions.find("gui");
  auto receiver = permissions.find("receiver");
  if (gui == permissions.end() || receiver == permissions.end() || !gui->is_object() || !receiver->is_object()) {
    return unknown;
  }
  for (const Json* view : {&*gui, &*receiver}) {
    // A view counts only when it reports installed as exactly true; otherwise its permission
    // values are not used.
    auto installed = view->find("installed");
    if (installed == view->end() || !installed->is_boolean() || !installed->get<bool>()) return unknown;
    auto granted = view->find(id);
    if (granted == view->end() || !granted->is_boolean()) return unknown;
  }
  // Indexing a constant JSON object needs the member to exist; the loop above has shown that both
  // views hold a boolean under this id.
  const bool in_gui = (*gui)[id].get<bool>();
  const bool in_receiver = (*receiver)[id].get<bool>();
  if (in_gui && in_receiver) return {VelmoraPermissionState::ready};
  if (!in_gui && !in_receiver) {
    return {legacy.count(id) != 0 ? VelmoraPermissionState::legacy : VelmoraPermissionState::grant};
  }
  return {VelmoraPermissionState::restart};
}

// Fast polling needs all conditions at once: in the foreground, something still open, and the
// deadline not reached. At the deadline itself the slow delay already applies.
std::chrono::milliseconds VelmoraPermissionPolling::nextDelay(runtime::TimePoint now, bool allPassed) const {
  if (foreground && !allPassed && fastUntil && now < *fastUntil) return kFastDelay;
  return kSlowDelay;
}

// An empty PIN matches nothing, not even empty input. The exact comparison comes first so that a
// PIN with blanks of its own can match; otherwise " 1234 " is accepted for "1234".
bool unlockPinMatches(const std::string& typed, const std::string& pin) {
  if (pin.empty()) return false;
  return typed == pin || std::string(velmora::trim_ascii_whitespace(typed)) == pin;
}

// One object per registry. The hooks are used only by the call that creates it; later calls get
// the existing object and theirs are ignored.
std::shared_ptr<VelmoraPreparation> VelmoraPreparation::instance(SessionContext& context, Hooks hooks) {
  if (auto found = context.registry.find<VelmoraPreparation>()) return found;
  return context.registry.put(std::make_shared<VelmoraPreparation>(context, std::move(hooks)), {}, /*permanent=*/true);
}

// Looks the object up without creating it, so a shutdown does not start a preparation that was
// never used.
runtime::Task<void> VelmoraPreparation::shutdownIfInitialized(runtime::ObjectRegistry& registry) {
  auto found = registry.find<VelmoraPreparation>();
  if (!found) co_return;
  runtime::Task<void> shut = found->shutdown();
  co_await shut;
}

VelmoraPreparation::VelmoraPreparation(SessionContext& context, Hooks hooks)
    : context_(context), hooks_(std::move(hooks)) {
  for (const std::string& id : preparationPermissionIds()) statuses_[id] = VelmoraPermissionStatus{};
  // Must exist before initialize() is started, which completes it at its end; shutdown() waits for
  // it.
  initialized_ = std::make_shared<runtime::Completer<void>>(context_.scheduler);
  tasks_.add(initialize());
}

VelmoraPreparation::~VelmoraPreparation() {
  *alive_ = false;
  closed_ = true;
  refresh_timer_.cancel();
}

runtime::Subscription VelmoraPreparation::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

void VelmoraPreparation::notify() {
  if (closed_) return;
  // The number has no meaning of its own; changing it is what wakes the listeners.
  changes_.update([](uint64_t& n) { ++n; });
}

void VelmoraPreparation::clearMessage() {
  message_.clear();
  notify();
}

// An item without a result counts as not passed. The network item has none until its check has
// been requested.
bool VelmoraPreparation::allPassed() const {
  for (const PreparationItem& item : preparationItems()) {
    auto found = results_.find(item.id);
    if (found == results_.end() || !found->second) return false;
  }
  return true;
}

void VelmoraPreparation::macPrivacy(const std::string& pane) {
  if (hooks_.openUrl) hooks_.openUrl("x-apple.systempreferences:com.apple.preference.security?" + pane);
}

runtime::Task<void> VelmoraPreparation::initialize() {
  std::weak_ptr<bool> alive = alive_;
  bridge::ParlaneImpl* impl = core();
  // An option that cannot be read becomes "x" and so does not look empty: the old setup is carried
  // over only when the core really answered with empty text. The second condition limits this to
  // computers whose setup was already complete.
  if (impl != nullptr && impl->mainGetLocalOption("velmora-settings-prepared").value_or("x").empty() &&
      impl->mainGetOptionSync("velmora-setup-complete").value_or(std::string()) == "Y") {
    auto prepared = impl->mainSetLocalOption("velmora-settings-prepared", "Y");
    auto first = co_await prepared;
    if (alive.expired()) co_return;
    bool migrated = static_cast<bool>(first);
    // The network option is written only after the first write has worked; if either fails, the
    // message is shown and the start goes on.
    if (migrated) {
      auto requested = impl->mainSetLocalOption("velmora-network-check-requested", "Y");
      auto second = co_await requested;
      if (alive.expired()) co_return;
      migrated = static_cast<bool>(second);
    }
    if (!migrated) message_ = kMigrationFailed;
  }
  // The first refresh gives results early. diagnose() then fills the legacy set and ends with a
  // refresh of its own, in which those ids can show as legacy.
  runtime::Task<void> refreshed = refresh();
  co_await refreshed;
  if (alive.expired()) co_return;
  if (!closed_) {
    runtime::Task<void> diagnosed = diagnose();
    co_await diagnosed;
    if (alive.expired()) co_return;
  }
  initialized_->complete();
}

// The returned value tells the caller whether the result was stored, not whether the item passed.
// False means that the object is closing or gone; the verdict itself goes into results_.
runtime::Task<bool> VelmoraPreparation::check(std::string id, runtime::Task<bool> test) {
  std::weak_ptr<bool> alive = alive_;
  if (closed_) co_return false;
  const bool passed = co_await test;
  if (alive.expired() || closed_) co_return false;
  results_[id] = passed;
  co_return true;
}

runtime::Task<bool> VelmoraPreparation::installTest() {
  bridge::ParlaneImpl* impl = core();
  if (impl == nullptr) co_return false;
  auto installed = impl->mainIsInstalled();
  // Only a failed question sets the message. A plain "not installed" is an ordinary open item and
  // needs none.
  if (!installed) message_ = kCheckFailed;
  co_return installed && *installed;
}

runtime::Task<bool> VelmoraPreparation::serviceTest() {
  bridge::ParlaneImpl* impl = core();
  if (impl == nullptr) co_return false;
  auto installed = impl->mainIsInstalledDaemon(false);
  if (!installed) {
    message_ = kCheckFailed;
    co_return false;
  }
  if (!*installed) co_return false;
  runtime::Task<std::optional<std::string>> running_task = get_common(impl, "velmora-service-running");
  auto running = co_await running_task;
  if (!running) message_ = kCheckFailed;
  // Both must hold: the service is installed, and the core answers with exactly "true" that it
  // runs.
  co_return running && *running == "true";
}

runtime::Task<bool> VelmoraPreparation::networkTest() {
  if (!hooks_.localNetworkCheck) co_return false;
  runtime::Task<bool> checked = hooks_.localNetworkCheck();
  co_return co_await checked;
}

runtime::Task<bool> VelmoraPreparation::accountsTest() {
  runtime::Task<std::optional<std::string>> accounts_task = get_common(core(), "velmora-accounts-value");
  auto accounts = co_await accounts_task;
  if (!accounts) {
    message_ = kCheckFailed;
    co_return false;
  }
  // Empty text is read as an empty list, so it fails the item without an error message. Unreadable
  // JSON is not an array and fails too.
  const Json list = Json::parse(accounts->empty() ? std::string("[]") : *accounts, nullptr, false);
  co_return list.is_array() && !list.empty();
}

runtime::Task<void> VelmoraPreparation::refresh(bool automatic) {
  if (closed_) co_return;
  // Noted before the tests below, so a request by the user counts for the polling even when a
  // refresh is already running.
  if (!automatic) polling_.requested(context_.scheduler.now());
  // The second caller returns at once and does not wait for the running refresh.
  if (refreshing_) co_return;
  // Diagnosis and actions clear busy_ and then refresh themselves; the timer covers the other
  // cases.
  if (busy_) {
    scheduleRefresh();
    co_return;
  }
  refresh_timer_.cancel();
  refreshing_ = true;
  // shutdown() waits on this. The local copy stays valid across the wait, whatever happens to the
  // member.
  auto pending = std::make_shared<runtime::Completer<void>>(context_.scheduler);
  pending_refresh_ = pending;
  std::weak_ptr<bool> alive = alive_;
  runtime::Task<void> steps = refreshSteps();
  co_await steps;
  if (alive.expired()) co_return;
  refreshing_ = false;
  pending->complete();
  if (!closed_) {
    notify();
    scheduleRefresh();
  }
}

runtime::Task<void> VelmoraPreparation::refreshSteps() {
  std::weak_ptr<bool> alive = alive_;
  bridge::ParlaneImpl* impl = core();
  // The weak pointer is tested first, because closed_ may be read only while the object still
  // exists.
  auto stopped = [&] { return alive.expired() || closed_; };
  // install
  {
    runtime::Task<bool> done = check("install", installTest());
    co_await done;
    if (stopped()) co_return;
  }
  {
    runtime::Task<bool> done = check("service", serviceTest());
    co_await done;
    if (stopped()) co_return;
  }
  // The four permissions, from one report of the window's and the receiver's views.
  runtime::Task<std::optional<std::string>> report_task = get_common(impl, "velmora-permissions");
  auto report = co_await report_task;
  if (stopped()) co_return;
  // A failed report becomes an empty object, for which resolve() gives unknown, so all four
  // permissions count as not passed.
  const Json permissions = decode_object(report.value_or(std::string()));
  for (const std::string& id : preparationPermissionIds()) {
    statuses_[id] = VelmoraPermissionStatus::resolve(permissions, id, legacy_);
    results_[id] = statuses_[id].state == VelmoraPermissionState::ready;
  }
  // The screen passes only once the receiver process has shown a usable picture; once per process.
  if (!results_["screen"]) {
    // Forgetting the process makes the picture check run again once the permission is back.
    capture_pid_.reset();
  } else {
    std::optional<int64_t> pid;
    auto receiver = permissions.find("receiver");
    if (receiver != permissions.end() && receiver->is_object()) {
      auto found = receiver->find("pid");
      if (found != receiver->end() && found->is_number_integer()) pid = found->get<int64_t>();
    }
    // Example: receiver 410 has shown a picture, so later rounds with 410 do not ask again. After
    // a restart it reports 455 and the check is repeated. Without a process id it is asked each
    // time.
    if (!pid || pid != capture_pid_) {
      runtime::Task<std::optional<std::string>> captured_task = get_common(impl, "velmora-capture-check");
  auto captured = co_await captured_task;
      if (stopped()) co_return;
      // A good answer without a process id is not accepted, as there is no process to tie it to.
      // The item then falls back from ready to unknown.
      if (captured && *captured == "true" && pid) {
        capture_pid_ = pid;
      } else {
        results_["screen"] = false;
        statuses_["screen"] = VelmoraPermissionStatus{VelmoraPermissionState::unknown};
        message_ = kNoPicture;
      }
    }
  }
  // Until this option is set, by act() or by the carried-over setup, the network is not touched
  // and the item stays open.
  if (impl != nullptr && impl->mainGetLocalOption("velmora-network-check-requested").value_or(std::string()) == "Y") {
    runtime::Task<bool> done = check("network", networkTest());
    co_await done;
    if (stopped()) co_return;
  }
  {
    runtime::Task<bool> done = check("settings", accountsTest());
    co_await done;
    if (stopped()) co_return;
  }
  const bool passed = allPassed();
  // The core is told only when the verdict differs from the one last confirmed. If sending "Y"
  // fails, confirmed_ becomes false, which differs from a passed list, so the next refresh sends
  // it again.
  if (confirmed_ != std::optional<bool>(passed)) {
    runtime::Task<std::optional<std::string>> result_task = set_common(impl, "velmora-setup-complete", passed ? "Y" : "N");
  auto result = co_await result_task;
    if (stopped()) co_return;
    if (!result) {
      confirmed_ = false;
      message_ = kNotConfirmed;
    } else if (result->empty()) {
      confirmed_ = passed;
    } else {
      confirmed_ = false;
      message_ = *result;
    }
  }
}

// Cancels the earlier timer first, so at most one refresh is waiting. The delay is worked out anew
// from the current results.
void VelmoraPreparation::scheduleRefresh() {
  refresh_timer_.cancel();
  if (closed_) return;
  const std::chrono::milliseconds delay = polling_.nextDelay(context_.scheduler.now(), allPassed());
  std::weak_ptr<bool> alive = alive_;
  refresh_timer_ = runtime::ScopedTimer(context_.scheduler.post_after(delay, [this, alive] {
    if (alive.expired() || closed_) return;
    // Marked as automatic so that it does not count as a user's request; otherwise polling would
    // keep asking itself for more.
    tasks_.add(refresh(/*automatic=*/true));
  }));
}

// Coming back to the foreground checks at once, since the user may have just changed something in
// the system settings. Any other call only sets the timer again with the delay that now fits.
void VelmoraPreparation::lifecycleChanged(bool active) {
  if (closed_) return;
  const bool was = polling_.foreground;
  polling_.foreground = active;
  if (active && !was) {
    tasks_.add(refresh());
  } else {
    scheduleRefresh();
  }
}

runtime::Task<void> VelmoraPreparation::diagnose() {
  if (busy_ || closed_) co_return;
  busy_ = true;
  auto pending = std::make_shared<runtime::Completer<void>>(context_.scheduler);
  pending_diagnosis_ = pending;
  notify();
  std::weak_ptr<bool> alive = alive_;
  runtime::Task<std::optional<std::string>> report_task = get_common(core(), "velmora-permission-diagnose");
  auto report = co_await report_task;
  if (alive.expired()) co_return;
  // Cleared before the answer is read, so a failed diagnosis leaves no old ids behind.
  legacy_.clear();
  const Json diagnosis = decode_object(report.value_or(std::string()));
  auto legacy = diagnosis.find("legacy");
  if (legacy != diagnosis.end() && legacy->is_array()) {
    for (const Json& id : *legacy) {
      // One entry that is not text makes the whole list count as unreadable, and no id is treated
      // as legacy.
      if (!id.is_string()) {
        legacy_.clear();
        break;
      }
      legacy_.insert(id.get<std::string>());
    }
  }
  // Must be cleared before refresh(), which would otherwise only set the timer and return.
  busy_ = false;
  pending->complete();
  runtime::Task<void> refreshed = refresh();
  co_await refreshed;
}

runtime::Task<void> VelmoraPreparation::activate(std::string itemId) {
  // Points into the static item list, so it stays valid across the waits below.
  const PreparationItem* item = nullptr;
  for (const PreparationItem& candidate : preparationItems()) {
    if (candidate.id == itemId) item = &candidate;
  }
  if (item == nullptr || closed_ || !hooks_.confirm) co_return;
  std::string text = item->detail;
  auto status = statuses_.find(itemId);
  // statuses_ holds only the permission ids, so other items get the general advice.
  if (status != statuses_.end() && status->second.state == VelmoraPermissionState::legacy) {
    text += "\n\n系统近期记录了旧开发版与当前发行版的授权身份冲突。请先返回清单，集中重新启动以确认最新状态。重启后仍未通过时，";
    text += itemId == "microphone" ? "请在麦克风设置中关闭再开启 Velmora，然后返回检查。本项系统页面不提供手动添加应用的入口。"
                                   : "请在该分类仅移除旧 Velmora 条目，再添加“应用程序”里的 Velmora 并允许。";
    text += "其他软件无需改动。这是处理早期版本遗留记录的迁移步骤。";
  } else {
    text += "\n\n开关已开却仍未通过时，请先返回这里重新检查。窗口与后台结果不一致时，可以集中重新启动。";
  }
  std::weak_ptr<bool> alive = alive_;
  runtime::Task<bool> asked = hooks_.confirm(item->title, text, "暂不处理", "继续");
  const bool go_on = co_await asked;
  // Tested again after the question, because a diagnosis or another action may have started while
  // it was open.
  if (alive.expired() || !go_on || busy_ || closed_) co_return;
  busy_ = true;
  // The old text goes before act() runs, so that what act() writes is not lost.
  message_.clear();
  notify();
  runtime::Task<void> acting = act(itemId);
  co_await acting;
  if (alive.expired()) co_return;
  busy_ = false;
  runtime::Task<void> refreshed = refresh();
  co_await refreshed;
}

// Starts the step that belongs to one item. Apart from the network check it does not decide
// whether the item passed; the refresh that activate() runs afterwards does.
runtime::Task<void> VelmoraPreparation::act(std::string id) {
  bridge::ParlaneImpl* impl = core();
  std::weak_ptr<bool> alive = alive_;
  auto failed = [this] { message_ = kActionFailed; };
  if (id == "install") {
    message_ = "请从新版 DMG 双击 Velmora，在安装页面点击“安装 / 升级”；后台服务会自动处理。";
  } else if (id == "service") {
    // The negation tests whether the call failed, not the yes or no it returned, as serviceTest()
    // shows for the same call.
    if (impl == nullptr || !impl->mainIsInstalledDaemon(true)) failed();
    else message_ = "请完成系统的管理员确认，清单会自动检查后台服务。";
  } else if (id == "screen") {
    if (impl == nullptr || !impl->mainIsCanScreenRecording(true)) failed();
    else macPrivacy("Privacy_ScreenCapture");
  } else if (id == "accessibility") {
    if (impl == nullptr || !impl->mainIsProcessTrusted(true)) failed();
    else macPrivacy("Privacy_Accessibility");
  } else if (id == "input") {
    if (impl == nullptr || !impl->mainIsCanInputMonitoring(true)) failed();
    else macPrivacy("Privacy_ListenEvent");
  } else if (id == "microphone") {
    if (hooks_.requestAudio) {
      runtime::Task<void> requested = hooks_.requestAudio();
      co_await requested;
      if (alive.expired()) co_return;
    }
    bool authorised = false;
    // With no hook to ask, recording counts as not authorised and the settings page is opened.
    if (hooks_.canRecordAudio) {
      runtime::Task<bool> asked = hooks_.canRecordAudio();
      authorised = co_await asked;
      if (alive.expired()) co_return;
    }
    if (!authorised) macPrivacy("Privacy_Microphone");
  } else if (id == "network") {
    if (impl == nullptr) {
      failed();
      co_return;
    }
    // Stored before the test is run, so later refreshes include the network check even if this
    // first one fails.
    auto requested = impl->mainSetLocalOption("velmora-network-check-requested", "Y");
    auto stored = co_await requested;
    if (alive.expired()) co_return;
    if (!stored) {
      failed();
      co_return;
    }
    runtime::Task<bool> checked = networkTest();
    const bool passed = co_await checked;
    if (alive.expired()) co_return;
    results_["network"] = passed;
    if (!passed) {
      message_ = "本地网络检查未通过。请允许本地网络访问后，再点击检查。";
      macPrivacy("Privacy_LocalNetwork");
    }
  } else if (id == "settings") {
    if (hooks_.accountsDialog) {
      runtime::Task<void> shown = hooks_.accountsDialog();
      // No member is touched after this wait; activate() does its own test when it goes on.
      co_await shown;
    }
  }
}

runtime::Task<void> VelmoraPreparation::restartForPermissions() {
  if (closed_ || !hooks_.confirm) co_return;
  std::weak_ptr<bool> alive = alive_;
  runtime::Task<bool> asked = hooks_.confirm(
      "重新启动并检查权限",
      "完成系统授权后，重新启动当前窗口与本用户的后台进程，让系统重新检查权限。请先结束远程连接。旧版签名的授权记录仍需要在系统设置中确认，重新启动不能代替授权。",
      "取消", "重新启动");
  const bool go_on = co_await asked;
  // Declining changes nothing, and neither does agreeing when other work has started in the
  // meantime.
  if (alive.expired() || !go_on || busy_ || closed_) co_return;
  busy_ = true;
  notify();
  runtime::Task<std::optional<std::string>> result_task = set_common(core(), "velmora-permission-restart", "");
  auto result = co_await result_task;
  if (alive.expired()) co_return;
  // An empty text from the core clears the message; only a failed call shows the fixed one.
  message_ = result ? *result : std::string("重新启动未完成，请重试。");
  busy_ = false;
  notify();
}

// Asks for consent and then for one proof, the PIN or the administrator check. Callers read
// settingsUnlocked() afterwards, since this returns nothing. Once unlocked, later calls return at
// once.
runtime::Task<void> VelmoraPreparation::unlockSettings() {
  if (settings_unlocked_ || closed_ || !hooks_.confirm) co_return;
  std::weak_ptr<bool> alive = alive_;
  runtime::Task<bool> asked = hooks_.confirm(
      "确认修改安全设置",
      "本次操作会改变哪些系统账号可以连接此电脑。需要验证本机管理员或设置 PIN；普通连接和首次配对无需此步骤。", "取消",
      "验证并修改");
  const bool go_on = co_await asked;
  if (alive.expired() || !go_on) co_return;
  bridge::ParlaneImpl* impl = core();
  const std::string pin = impl != nullptr ? impl->mainGetUnlockPin().value_or(std::string()) : std::string();
  const bool pin_disabled =
      impl != nullptr && impl->mainGetBuildinOption("disable-unlock-pin").value_or(std::string()) == "Y";
  bool unlocked = false;
  // When a PIN is set and not disabled, it is the only way in: without an askPin hook the settings
  // stay locked and the administrator check is not tried instead.
  if (!pin.empty() && !pin_disabled) {
    if (hooks_.askPin) {
      runtime::Task<bool> typed = hooks_.askPin(pin);
      unlocked = co_await typed;
    }
  } else if (impl != nullptr) {
    // The core's administrator check; a core that cannot ask answers with a failure, which unlocks nothing.
    auto checked = impl->mainCheckSuperUserPermission();
    auto answer = co_await checked;
    // Both must hold: the check could be made, and its answer was yes.
    unlocked = answer && *answer;
  }
  if (alive.expired()) co_return;
  settings_unlocked_ = unlocked;
  notify();
}

runtime::Task<void> VelmoraPreparation::shutdown() {
  if (closed_) co_return;
  // Set before the first wait, so running steps see it at their next test and no new timer is set.
  closed_ = true;
  refresh_timer_.cancel();
  std::weak_ptr<bool> alive = alive_;
  // Cancelled before the waiting below, because a refresh may itself be waiting for this network
  // check.
  if (hooks_.localNetworkCancel) {
    runtime::Task<void> cancelled = hooks_.localNetworkCancel();
    co_await cancelled;
    if (alive.expired()) co_return;
  }
  // What still runs stops at its next step; each is waited for so the core's stream may stop afterwards.
  for (const auto& pending : {pending_refresh_, pending_diagnosis_, initialized_}) {
    // Work that never started has no completer, and finished work needs no wait. The loop's list
    // holds its own copies of the pointers, so the completers stay alive during the waits.
    if (pending && !pending->is_completed()) {
      runtime::Task<void> waited = pending->task();
      co_await waited;
      if (alive.expired()) co_return;
    }
  }
}

}  // namespace velmora::ui::models

#include "velmora/ui/models/velmora_transfer_model.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace velmora::ui::models {

namespace {

const Json* member(const Json& record, const char* name) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(name);
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text_or(const Json& record, const char* name, const char* fallback) {
  const Json* value = member(record, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

bool is_true(const Json& record, const char* name) {
  const Json* value = member(record, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

int64_t integer_or(const Json& record, const char* name, int64_t fallback) {
  const Json* value = member(record, name);
  if (value == nullptr) return fallback;
  return transferInteger(*value).value_or(fallback);
}

// Members whose type the model relies on; a snapshot that breaks one is not taken.
bool members_have_their_types(const Json& record) {
  for (const char* name : {"peer_key", "phase", "direction", "name", "detail"}) {
    const Json* value = member(record, name);
    if (value != nullptr && !value->is_string()) return false;
  }
  for (const char* name : {"sequence", "total", "done"}) {
    const Json* value = member(record, name);
    if (value != nullptr && !value->is_number()) return false;
  }
  for (const char* name : {"cancelable", "cancel_requested"}) {
    const Json* value = member(record, name);
    if (value != nullptr && !value->is_boolean()) return false;
  }
  return true;
}

std::string format_fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

}  // namespace

bool isTerminalTransferPhase(const std::string& phase) {
  return phase == "complete" || phase == "failed" || phase == "canceled" || phase == "unconfirmed" ||
         phase == "accepted";
}

bool isExpiringTransferPhase(const std::string& phase) {
  return phase == "complete" || phase == "accepted" || phase == "unconfirmed" || phase == "canceled";
}

std::optional<int64_t> transferInteger(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(n);
  }
  if (!value.is_number_float()) return std::nullopt;
  const double d = value.get<double>();
  if (std::isnan(d)) return std::nullopt;
  // Converting a double outside the range is undefined, so the limits are compared first (2^63 is exact).
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

std::string transferText(const Json* value) {
  if (value == nullptr) return "null";
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

std::optional<std::vector<Json>> decodeTransferSnapshot(const std::string& text) {
  Json decoded = Json::parse(text.empty() ? std::string("[]") : text, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_array()) return std::nullopt;
  std::vector<Json> records;
  records.reserve(decoded.size());
  for (Json& element : decoded) {
    if (!element.is_object()) continue;
    if (!members_have_their_types(element)) return std::nullopt;
    records.push_back(std::move(element));
  }
  return records;
}

std::string VelmoraTransferTask::key() const {
  auto field = [this](const char* name) -> const Json* {
    auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
  };
  return transferText(field("owner")) + ":" + transferText(field("key"));
}

std::string VelmoraTransferTask::peerKey() const { return text_or(record, "peer_key", ""); }
std::string VelmoraTransferTask::phase() const { return text_or(record, "phase", "preparing"); }
std::string VelmoraTransferTask::name() const { return text_or(record, "name", "文件"); }
int64_t VelmoraTransferTask::done() const { return integer_or(record, "done", 0); }
int64_t VelmoraTransferTask::sequence() const { return integer_or(record, "sequence", 0); }

std::optional<int64_t> VelmoraTransferTask::total() const {
  const Json* value = member(record, "total");
  return value == nullptr ? std::nullopt : transferInteger(*value);
}

bool VelmoraTransferTask::cancelable() const {
  return !terminal() && is_true(record, "cancelable") && !is_true(record, "cancel_requested");
}

Json VelmoraTransferTask::view() const {
  Json shown = record;
  const bool stale = is_true(record, "status_stale");
  const bool stalled = is_true(record, "no_progress");
  shown["speed"] = stale || stalled || !speed ? Json(nullptr) : Json(*speed);
  if (stale && !terminal()) {
    shown["detail"] = kTransferStaleDetail;
  } else if (stalled && phase() == "transferring") {
    shown["detail"] = kTransferNoProgressDetail;
  }
  if (is_true(record, "cancel_requested") && !terminal()) shown["phase"] = "canceling";
  return shown;
}

runtime::Task<std::optional<std::string>> ParlaneTransferCore::getCommon(std::string key) {
  bridge::ParlaneImpl* core = core_ ? core_() : nullptr;
  if (core == nullptr) co_return std::nullopt;
  auto asked = core->mainGetCommon(key);
  auto answer = co_await asked;
  if (!answer) co_return std::nullopt;
  co_return *answer;
}

runtime::Task<bool> ParlaneTransferCore::setCommon(std::string key, std::string value) {
  bridge::ParlaneImpl* core = core_ ? core_() : nullptr;
  if (core == nullptr) co_return false;
  auto written = core->mainSetCommon(key, value);
  auto done = co_await written;
  co_return static_cast<bool>(done);
}

VelmoraTransfers::VelmoraTransfers(runtime::Scheduler& scheduler, std::unique_ptr<VelmoraTransferCore> core)
    : scheduler_(scheduler), core_(std::move(core)), started_(scheduler.now()) {}

VelmoraTransfers::~VelmoraTransfers() = default;

VelmoraTransfers& VelmoraTransfers::instance(runtime::UiInstance& ui, std::function<bridge::ParlaneImpl*()> core) {
  return ui.make_global<VelmoraTransfers>(ui.scheduler(), std::make_unique<ParlaneTransferCore>(std::move(core)));
}

VelmoraTransfers& VelmoraTransfers::instance(runtime::ObjectRegistry& registry, runtime::Scheduler& scheduler,
                                             std::function<bridge::ParlaneImpl*()> core) {
  if (auto found = registry.find<VelmoraTransfers>()) return *found;
  return *registry.put(std::make_shared<VelmoraTransfers>(scheduler, std::make_unique<ParlaneTransferCore>(std::move(core))),
                       {}, true);
}

int64_t VelmoraTransfers::now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now() - started_).count();
}

runtime::Subscription VelmoraTransfers::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

void VelmoraTransfers::notify() {
  changes_.update([](uint64_t& n) { ++n; });
}

void VelmoraTransfers::attach() {
  ++attach_count_;
  if (attach_count_ != 1) return;
  runtime::start_detached(refresh());
  schedulePoll();
}

void VelmoraTransfers::detach() {
  if (attach_count_ <= 0) return;
  --attach_count_;
  if (attach_count_ == 0) poll_timer_.cancel();
}

void VelmoraTransfers::schedulePoll() {
  const std::weak_ptr<bool> alive = alive_;
  poll_timer_ = runtime::ScopedTimer(scheduler_.post_after(kTransferPollInterval, [this, alive] {
    if (alive.expired() || attach_count_ <= 0) return;
    schedulePoll();
    runtime::start_detached(refresh());
  }));
}

runtime::Task<void> VelmoraTransfers::refresh() {
  if (refreshing_) co_return;
  refreshing_ = true;
  const std::weak_ptr<bool> alive = alive_;
  const std::string key = kTransferProgressKey;
  std::optional<std::string> text = co_await core_->getCommon(key);
  if (alive.expired()) co_return;
  if (text) {
    if (std::optional<std::vector<Json>> records = decodeTransferSnapshot(*text)) acceptSnapshot(std::move(*records));
  }
  refreshing_ = false;
}

void VelmoraTransfers::acceptSnapshot(std::vector<Json> records) {
  const int64_t at = now();
  if (!seeded_) {
    seeded_ = true;
    // Results finished before the window first looked are listed but never shown in an overlay.
    for (const Json& record : records) {
      VelmoraTransferTask seen{record, std::nullopt, 0};
      if (seen.terminal()) dismissed_.insert(seen.key());
    }
  }
  // The array's text, written record by record (as the array would dump) rather than copied into one first.
  std::string text = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) text += ',';
    text += records[i].dump();
  }
  text += ']';
  bool newly_stalled = false;
  for (const VelmoraTransferTask& task : tasks_) {
    if (!task.terminal() && at - task.lastProgressAt > kTransferNoProgressMs && !is_true(task.record, "no_progress")) {
      newly_stalled = true;
      break;
    }
  }
  if (text == last_snapshot_ && !newly_stalled) return;
  last_snapshot_ = std::move(text);

  std::map<std::string, const VelmoraTransferTask*> current;
  for (const VelmoraTransferTask& task : tasks_) current.emplace(task.key(), &task);

  std::vector<VelmoraTransferTask> next;
  std::set<std::string> listed;
  const std::size_t examined = std::min(records.size(), kTransferMaxTasks);
  for (std::size_t i = 0; i < examined; ++i) {
    VelmoraTransferTask made{std::move(records[i]), std::nullopt, 0};
    const std::string identity = made.key();
    auto found = current.find(identity);
    const VelmoraTransferTask* old = found == current.end() ? nullptr : found->second;
    listed.insert(identity);
    if (old != nullptr && made.sequence() < old->sequence()) {
      next.push_back(*old);
      continue;
    }
    // A finished task never returns to an unfinished phase.
    if (old != nullptr && old->terminal() && !made.terminal()) {
      next.push_back(*old);
      continue;
    }
    made.speed = old != nullptr ? old->speed : std::nullopt;
    made.lastProgressAt = old != nullptr ? old->lastProgressAt : at;
    if (old != nullptr && made.sequence() > old->sequence() && made.done() >= old->done() && old->lastProgressAt < at) {
      const double rate = (static_cast<double>(made.done()) - static_cast<double>(old->done())) * 1000.0 /
                          static_cast<double>(at - old->lastProgressAt);
      if (rate > 0) made.speed = old->speed ? *old->speed * 0.65 + rate * 0.35 : rate;
      made.lastProgressAt = at;
    }
    made.record["no_progress"] = made.terminal() ? false : at - made.lastProgressAt > kTransferNoProgressMs;
    next.push_back(std::move(made));
  }
  for (const VelmoraTransferTask& task : tasks_) {
    if (listed.count(task.key()) != 0) continue;
    VelmoraTransferTask kept = task;
    if (!kept.terminal() && at - kept.lastProgressAt > kTransferNoProgressMs) {
      kept.record["status_stale"] = true;
      kept.record["no_progress"] = true;
    }
    next.push_back(std::move(kept));
  }

  std::vector<VelmoraTransferTask> trimmed;
  std::size_t finished = 0;
  for (VelmoraTransferTask& task : next) {
    if (task.terminal()) {
      if (finished >= kTransferMaxFinished) continue;
      ++finished;
    }
    trimmed.push_back(std::move(task));
    if (trimmed.size() == kTransferMaxTasks) break;
  }
  tasks_ = std::move(trimmed);

  std::set<std::string> present;
  for (const VelmoraTransferTask& task : tasks_) present.insert(task.key());
  std::erase_if(dismissed_, [&](const std::string& identity) { return present.count(identity) == 0; });

  expireCompletedOverlays();
  notify();
}

void VelmoraTransfers::expireCompletedOverlays() {
  for (const VelmoraTransferTask& task : tasks_) {
    const std::string identity = task.key();
    if (!isExpiringTransferPhase(task.phase()) || dismissed_.count(identity) != 0 ||
        overlay_timers_.count(identity) != 0) {
      continue;
    }
    std::map<std::string, std::string> recorded;
    const std::string peer = task.peerKey();
    for (const VelmoraTransferTask& other : tasks_) {
      if (other.terminal() && other.peerKey() == peer) recorded.emplace(other.key(), other.phase());
    }
    const std::weak_ptr<bool> alive = alive_;
    overlay_timers_.emplace(identity, runtime::ScopedTimer(scheduler_.post_after(
                                          kTransferOverlayExpiry, [this, alive, identity, recorded] {
                                            if (alive.expired()) return;
                                            overlayExpired(identity, recorded);
                                          })));
  }
}

void VelmoraTransfers::overlayExpired(const std::string& identity, const std::map<std::string, std::string>& recorded) {
  // The timer has run: dropping its handle here cancels nothing.
  overlay_timers_.erase(identity);
  bool still_expiring = false;
  for (const VelmoraTransferTask& task : tasks_) {
    if (task.key() == identity && isExpiringTransferPhase(task.phase())) still_expiring = true;
  }
  if (!still_expiring) return;
  bool changed = false;
  for (const VelmoraTransferTask& task : tasks_) {
    auto was = recorded.find(task.key());
    if (was == recorded.end()) continue;
    const std::string phase = task.phase();
    if (phase == was->second || (isExpiringTransferPhase(phase) && isExpiringTransferPhase(was->second))) {
      changed = dismissed_.insert(task.key()).second || changed;
    }
  }
  if (changed) notify();
}

void VelmoraTransfers::dismissFinishedResults(const std::string& peerKey) {
  for (const VelmoraTransferTask& task : tasks_) {
    if (task.terminal() && task.peerKey() == peerKey) dismissed_.insert(task.key());
  }
  notify();
}

std::vector<VelmoraTransferTask> VelmoraTransfers::overlayTasks(const std::string& peerKey) const {
  std::vector<VelmoraTransferTask> shown;
  for (const VelmoraTransferTask& task : tasks_) {
    if (task.peerKey() == peerKey && dismissed_.count(task.key()) == 0) shown.push_back(task);
  }
  return shown;
}

int VelmoraTransfers::activeCount() const {
  int active = 0;
  for (const VelmoraTransferTask& task : tasks_) active += task.terminal() ? 0 : 1;
  return active;
}

runtime::Task<void> VelmoraTransfers::cancel(VelmoraTransferTask task) {
  if (!task.cancelable()) co_return;
  Json request = Json::object();
  auto field = [&task](const char* name) {
    auto it = task.record.find(name);
    return it == task.record.end() ? Json(nullptr) : *it;
  };
  request["key"] = field("key");
  request["owner"] = field("owner");
  const std::weak_ptr<bool> alive = alive_;
  const std::string cancel_key = kTransferCancelKey;
  const std::string result_key = "velmora-setting-result";
  const bool written = co_await core_->setCommon(cancel_key, request.dump());
  if (alive.expired()) co_return;
  std::optional<std::string> result;
  if (written) {
    result = co_await core_->getCommon(result_key);
    if (alive.expired()) co_return;
  }
  if (!result) {
    message_ = kTransferCancelUndelivered;
    notify();
    co_return;
  }
  message_ = *result;
  co_await refresh();
}

std::string velmoraTransferEta(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "正在估算剩余时间";
  if (seconds < 60) return "预计剩余约 " + format_fixed(std::ceil(seconds), 0) + " 秒";
  if (seconds >= 3600) return "预计剩余约 " + format_fixed(seconds / 3600, 1) + " 小时";
  return "预计剩余约 " + format_fixed(std::ceil(seconds / 60), 0) + " 分钟";
}

std::string velmoraTransferBytes(double count) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = count;
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  return format_fixed(value, unit == 0 ? 0 : 1) + " " + kUnits[unit];
}

}  // namespace velmora::ui::models

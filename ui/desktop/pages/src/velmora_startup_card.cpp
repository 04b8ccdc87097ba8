#include "velmora/ui/desktop/pages/velmora_startup_card.hpp"

#include <QVBoxLayout>
#include <chrono>

#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/widgets/preference_kit.hpp"
#include "velmora/ui/runtime/timeout.hpp"

namespace velmora::ui::desktop::pages {

namespace {

constexpr std::chrono::milliseconds kReadLimit{5000};
constexpr std::chrono::milliseconds kChangeLimit{15000};

runtime::Task<runtime::Reply> no_host() { co_return runtime::Reply::error("startup_unavailable", "no host channel"); }

}  // namespace

std::optional<StartupReport> startup_report_of(const runtime::Reply& reply) {
  if (!reply.is_success() || !reply.value().is_map()) return std::nullopt;
  const runtime::Value* enabled = reply.value().find("enabled");
  const runtime::Value* approval = reply.value().find("approvalRequired");
  if (enabled == nullptr || approval == nullptr || !enabled->is_bool() || !approval->is_bool()) return std::nullopt;
  return StartupReport{*enabled->as_bool(), *approval->as_bool()};
}

StartupCardTexts startup_card_texts(const StartupCardState& s) {
  StartupCardTexts t;
  t.on = s.enabled == std::optional<bool>(true);
  t.busy = s.applying;
  if (s.problem) {
    t.hint = *s.problem;
  } else if (s.approval_required) {
    t.hint = "点击前往系统允许";
  } else {
    t.hint = "登录电脑后自动打开";
  }
  if (s.problem) {
    t.status = "未确认";
  } else if (!s.enabled) {
    t.status = "读取中";
  } else if (s.approval_required) {
    t.status = "待系统允许";
  } else {
    t.status = *s.enabled ? "已开启" : "已关闭";
  }
  return t;
}

VelmoraStartupCard::VelmoraStartupCard(const common::ThemeData& theme, std::shared_ptr<runtime::MethodChannel> host,
                                       runtime::Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), host_(std::move(host)), scheduler_(scheduler) {
  setObjectName(QStringLiteral("velmoraStartupCard"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  card_ = new widgets::VelmoraSettingActionCard(theme, widgets::ActionCardSpec{}, this);
  layout->addWidget(card_);
  std::shared_ptr<bool> alive = alive_;
  new common::views::ResumeWatcher(this, [this, alive] {
    if (*alive) resumed();
  });
  show_state();
  tasks_.add(refresh());
}

VelmoraStartupCard::~VelmoraStartupCard() {
  *alive_ = false;
  tasks_.cancel_all();
}

void VelmoraStartupCard::resumed() { tasks_.add(refresh()); }

void VelmoraStartupCard::show_state() {
  const StartupCardTexts t = startup_card_texts(state_);
  widgets::ActionCardSpec spec;
  spec.title = "开机自动启动";
  spec.on = t.on;
  spec.busy = t.busy;
  spec.hint = t.hint;
  spec.status = t.status;
  std::shared_ptr<bool> alive = alive_;
  spec.action = [this, alive]() -> runtime::Task<void> {
    if (!*alive) co_return;
    co_await toggle();
  };
  card_->setSpec(std::move(spec));
}

runtime::Task<void> VelmoraStartupCard::refresh() {
  if (state_.applying || state_.refreshing) co_return;
  std::shared_ptr<bool> alive = alive_;
  state_.refreshing = true;  // shown only through the texts once the reply is in
  runtime::Task<runtime::Reply> call = host_ ? host_->invoke_method("velmoraStartupState") : no_host();
  std::optional<runtime::Reply> reply = co_await runtime::with_timeout(scheduler_, std::move(call), kReadLimit);
  if (!*alive) co_return;
  std::optional<StartupReport> report = reply ? startup_report_of(*reply) : std::nullopt;
  if (report) {
    state_.enabled = report->enabled;
    state_.approval_required = report->approval_required;
    state_.problem.reset();
  } else {
    state_.enabled.reset();
    state_.problem = "读取失败，点击重试";
  }
  state_.refreshing = false;
  show_state();
}

runtime::Task<void> VelmoraStartupCard::toggle() {
  if (state_.applying || state_.refreshing) co_return;
  if (!state_.enabled) {
    // After a failure the first press only reads the state.
    co_await refresh();
    co_return;
  }
  std::shared_ptr<bool> alive = alive_;
  state_.applying = true;
  show_state();
  runtime::Value arguments = runtime::Value::map({{"enabled", !*state_.enabled}});
  runtime::Task<runtime::Reply> call =
      host_ ? host_->invoke_method("velmoraStartupSet", std::move(arguments)) : no_host();
  std::optional<runtime::Reply> reply = co_await runtime::with_timeout(scheduler_, std::move(call), kChangeLimit);
  if (!*alive) co_return;
  std::optional<StartupReport> report = reply ? startup_report_of(*reply) : std::nullopt;
  if (report) {
    state_.enabled = report->enabled;
    state_.approval_required = report->approval_required;
    state_.problem.reset();
  } else {
    state_.enabled.reset();
    state_.problem = "设置未完成，点击重试";
  }
  state_.applying = false;
  show_state();
}

}  // namespace velmora::ui::desktop::pages

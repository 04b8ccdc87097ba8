#include "velmora/ui/desktop/pages/desktop_setting_page.hpp"

#include <QApplication>
#include <QFrame>
#include <QPainter>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>

#include "settings_tab_pages.hpp"
#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"
#include "velmora/ui/desktop/pages/velmora_settings_hub.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/remote_input_block.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/pages/desktop_tab_page.hpp"

namespace velmora::ui::desktop::pages {
namespace {

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// One item of the tab list: the selected one carries a bar at its leading edge and the accent colour.
class TabItem : public QLabel {
 public:
  TabItem(SettingsTabKey key, QString label, std::function<void(SettingsTabKey)> onTap, QWidget* parent)
      : QLabel(std::move(label), parent), key_(key), on_tap_(std::move(onTap)) {
    setObjectName(QStringLiteral("settingsTab_") + qs(settings_tab_name(key)));
    setTextFormat(Qt::PlainText);
    setMinimumHeight(40);
    setContentsMargins(20, 0, 0, 0);
    setCursor(Qt::PointingHandCursor);
  }
  void paint(bool selected) {
    setProperty("selected", selected);
    selected_ = selected;
    QFont f = font();
    f.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    setFont(f);
    update();
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && on_tap_) on_tap_(key_);
    QLabel::mousePressEvent(event);
  }
  // Drawn from the themed window's palette, so a live theme switch recolours it. The selected label takes
  // the accent only as far as it stays readable on the background (4.5:1 as drawn), moving toward the text colour otherwise.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QPalette p = common::views::themed_palette(*this);
    const common::Argb background = p.color(QPalette::Window).rgba();
    const common::Argb ink = p.color(QPalette::WindowText).rgba();
    const common::Argb accent = p.color(QPalette::Highlight).rgba();
    // 5:1 on the colours leaves headroom for the glyphs' smoothed strokes to read at 4.5:1 as drawn.
    const common::Argb label = selected_ ? common::readable_accent(accent, background, ink, 5.0) : ink;
    painter.setPen(QColor::fromRgba(label));
    painter.setFont(font());
    painter.drawText(contentsRect(), static_cast<int>(alignment()), text());
    if (!selected_) return;
    // The bar at the leading edge of the selected item.
    painter.fillRect(QRect(0, 0, 3, height()), QColor::fromRgba(label));
  }

 private:
  bool selected_ = false;
  SettingsTabKey key_;
  std::function<void(SettingsTabKey)> on_tap_;
};

// The black layer of an incoming video session; it takes every press and wheel meant for the content below.
// Painted by hand: a style sheet would put the veil through the style sheet engine at every page open.
class Veil : public QWidget {
 public:
  explicit Veil(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("settingsVeil")); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 128));
  }
};

// The guard's frame: the content fills it and the veil lies over it.
class GuardFrame : public QWidget {
 public:
  GuardFrame(QWidget* content, QWidget* veil, QWidget* parent) : QWidget(parent), content_(content), veil_(veil) {
    content_->setParent(this);
    veil_->setParent(this);
    veil_->raise();
  }
  QSize sizeHint() const override { return content_->sizeHint(); }
  QSize minimumSizeHint() const override { return content_->minimumSizeHint(); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    content_->setGeometry(rect());
    veil_->setGeometry(rect());
  }

 private:
  QWidget* content_;
  QWidget* veil_;
};

SettingsTabConditions conditions_of(bridge::ParlaneImpl* core) {
  SettingsTabConditions c;
  if (core == nullptr) return c;
  auto buildin = [core](const char* key) { return core->mainGetBuildinOption(key).value_or("") == "Y"; };
  c.hide_general = buildin("hide-general-settings");
  c.hide_security = buildin("hide-security-settings");
  c.hide_network = buildin("hide-network-settings");
  c.outgoing_only = core->isOutgoingOnly().value_or(false);
  c.incoming_only = core->isIncomingOnly().value_or(false);
  c.settings_disabled = core->isDisableSettings().value_or(false);
  c.account_disabled = core->isDisableAccount().value_or(false);
  return c;
}

// The pointer check keeps its flag alive itself: an answer after the page is gone lands in a flag nobody reads.
runtime::Task<void> check_pointer(bridge::ParlaneImpl* core, runtime::Scheduler* scheduler,
                                  std::shared_ptr<runtime::Observable<bool>> block) {
  co_await common::shouldBeBlocked(*core, *scheduler, *block, true);
}

}  // namespace

RebuildingTab::RebuildingTab(const char* name, Build build, QWidget* parent)
    : QScrollArea(parent), build_(std::move(build)) {
  setObjectName(QString::fromLatin1(name));
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  // The tab shows the themed window behind it: a viewport or content filling itself would take the application's
  // palette (a style sheet above hands that down), light in the dark theme.
  viewport()->setAutoFillBackground(false);
  rebuild();
}

void RebuildingTab::rebuild() {
  pending_ = false;
  if (QWidget* old = takeWidget()) {
    // The row that asked may be inside: it goes on the next turn, hidden now.
    old->hide();
    old->deleteLater();
  }
  auto* content = new QWidget();
  content->setObjectName(QStringLiteral("tabContent"));
  if (!isVisible()) {
    // Not shown yet (the first build): the content goes in empty, so that the scroll area does not size a
    // content that the first show lays out again; its rows are shown with the tab.
    setWidget(content);
    if (build_) build_(*this, content);
  } else {
    // Shown: built whole, then put in at once (rows added to a shown content would appear one turn later).
    if (build_) build_(*this, content);
    setWidget(content);
  }
  // Transparent (a scroll area makes its content fill itself with the application's palette).
  content->setAutoFillBackground(false);
  if (inline_) updateGeometry();
}

void follow_readiness(const TabEnv& env, RebuildingTab* tab) {
  const bool product = env.context.common != nullptr && env.context.common->isProduct();
  if (!product || !env.deps->readiness.listen) return;
  QPointer<RebuildingTab> shown(tab);
  tab->keep(env.deps->readiness.listen([shown] {
    if (!shown.isNull()) shown->rebuildSoon();
  }));
}

bool unlocked_by_readiness(const TabEnv& env) {
  const bool product = env.context.common != nullptr && env.context.common->isProduct();
  return product && env.deps->readiness.unlocked && env.deps->readiness.unlocked();
}

QWidget* make_product_unlock_notice(const TabEnv& env) {
  const bool product = env.context.common != nullptr && env.context.common->isProduct();
  if (!product || !env.deps->readiness.unlock) return nullptr;
  const common::ThemeData theme = env.deps->product_theme
                                      ? *env.deps->product_theme
                                      : widgets::VelmoraTheme::of(widgets::ThemeContext{common::MyTheme::lightTheme()});
  auto* notice = new QWidget();
  notice->setObjectName(QStringLiteral("velmoraUnlockNotice"));
  auto* column = new QVBoxLayout(notice);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* text = new QLabel(QStringLiteral("远程修改设置需先验证管理员身份。"), notice);
  text->setTextFormat(Qt::PlainText);
  column->addWidget(text);
  column->addWidget(new VelmoraSettingsUnlock(theme, env.deps->readiness, /*compact=*/false, notice), 0, Qt::AlignLeft);
  return notice;
}

void RebuildingTab::setInline(bool on) {
  inline_ = on;
  const Qt::ScrollBarPolicy policy = on ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
  setVerticalScrollBarPolicy(policy);
  setHorizontalScrollBarPolicy(policy);
  setSizeAdjustPolicy(on ? QAbstractScrollArea::AdjustToContents : QAbstractScrollArea::AdjustIgnored);
  setSizePolicy(QSizePolicy::Preferred, on ? QSizePolicy::Fixed : QSizePolicy::Expanding);
  updateGeometry();
}

QSize RebuildingTab::sizeHint() const {
  if (!inline_ || widget() == nullptr) return QScrollArea::sizeHint();
  return widget()->sizeHint();
}

QSize RebuildingTab::minimumSizeHint() const {
  if (!inline_ || widget() == nullptr) return QScrollArea::minimumSizeHint();
  return QSize(0, widget()->sizeHint().height());
}

void RebuildingTab::rebuildSoon() {
  if (pending_) return;
  pending_ = true;
  QTimer::singleShot(0, this, [this] {
    if (pending_) rebuild();
  });
}

void finish_column(QWidget* content) {
  if (auto* column = qobject_cast<QVBoxLayout*>(content->layout())) {
    column->addStretch(1);
    column->addSpacing(15);
  }
}

std::vector<SettingsTabKey> DesktopSettingPage::tabKeys(runtime::ObjectRegistry& registry, bridge::ParlaneImpl* core) {
  if (auto kept = registry.find<SettingsTabList>()) return kept->keys;
  auto list = std::make_shared<SettingsTabList>(SettingsTabList{settings_tab_keys(conditions_of(core))});
  // Kept for the window's life: a change of the core's modes shows in a new window.
  registry.put(list, {}, /*permanent=*/true);
  return list->keys;
}

void DesktopSettingPage::switch2page(runtime::ObjectRegistry& registry, bridge::ParlaneImpl* core, SettingsTabKey key,
                                     const std::function<void(const std::string&)>& log) {
  try {
    const std::vector<SettingsTabKey> keys = tabKeys(registry, core);
    const std::optional<std::size_t> index = settings_tab_index(keys, key);
    if (!index) return;
    const std::string name(settings_tab_name(key));
    auto controller = registry.find<SettingPageController>(kSettingPageControllerTag);
    auto selected = registry.find<runtime::Observable<SettingsTabKey>>(kSettingPageTabKeyTag);
    DesktopTabPage::onAddSetting(registry, name);
    if (controller && selected) {
      selected->set(key);
      if (controller->jumpTo) controller->jumpTo(*index);
    }
  } catch (const std::exception& error) {
    if (log) log(std::string("switch2page: ") + error.what());
  }
}

DesktopSettingPage::DesktopSettingPage(Deps deps, SettingsTabKey initialPage, bool embedded, bool generalOnly,
                                       QWidget* parent)
    : QWidget(parent), deps_(std::move(deps)), embedded_(embedded) {
  setObjectName(QStringLiteral("DesktopSettingPage"));
  context_.core = deps_.core;
  context_.common = deps_.common;
  context_.translate = deps_.translate;
  context_.tasks = &tasks_;
  context_.log = deps_.log;
  context_.scheduler = deps_.scheduler;
  if (deps_.product_theme) context_.product_theme = std::make_shared<const common::ThemeData>(*deps_.product_theme);
  bridge::ParlaneImpl* core = deps_.core ? deps_.core() : nullptr;
  keys_ = deps_.registry != nullptr ? tabKeys(*deps_.registry, core) : settings_tab_keys(conditions_of(core));
  const std::size_t start = settings_initial_index(keys_, initialPage);
  selected_ = std::make_shared<runtime::Observable<SettingsTabKey>>(keys_[start]);
  controller_ = std::make_shared<SettingPageController>();
  block_ = std::make_shared<runtime::Observable<bool>>(false);
  QPointer<DesktopSettingPage> self(this);
  controller_->jumpTo = [self](std::size_t index) {
    if (!self.isNull()) self->jump(index);
  };
  controller_->page = [self]() -> std::size_t {
    return self.isNull() || self->stack_ == nullptr ? 0 : static_cast<std::size_t>(self->stack_->currentIndex());
  };
  if (!embedded_ && deps_.registry != nullptr) {
    deps_.registry->put(selected_, kSettingPageTabKeyTag);
    deps_.registry->put(controller_, kSettingPageControllerTag);
  }

  const bool product = deps_.common != nullptr && deps_.common->isProduct();
  QWidget* inner = nullptr;
  if (product && embedded_) {
    // One tab's content alone, without the list.
    SettingsTabKey shown = SettingsTabKey::general;
    if (!generalOnly && (initialPage == SettingsTabKey::safety || initialPage == SettingsTabKey::display ||
                         initialPage == SettingsTabKey::about)) {
      shown = initialPage;
    }
    inner = build_tab(shown);
    // The overview's general tab: the hub scrolls it.
    if (auto* tab = dynamic_cast<RebuildingTab*>(inner); tab != nullptr && generalOnly) tab->setInline(true);
  } else {
    inner = build_frame(nullptr);
    stack_->setCurrentIndex(static_cast<int>(start));
  }

  // The guard: the pointer check blocks the content, the veil covers it during an incoming video session.
  veil_ = new Veil(nullptr);
  veil_->hide();
  auto* blocker = new common::views::RemoteBlock(*block_, inner, false, [self] {
    if (!self.isNull()) self->checkPointer();
  });
  new common::views::ResumeWatcher(blocker, [self] {
    if (!self.isNull()) self->checkPointer();
  });
  content_ = blocker;
  auto* frame = new GuardFrame(blocker, veil_, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame);

  subscriptions_.push_back(selected_->listen([self](const SettingsTabKey&) {
    if (!self.isNull()) self->paint_tab_items();
  }));
  if (deps_.video_count != nullptr) {
    subscriptions_.push_back(deps_.video_count->listen([self](const int64_t&) {
      if (!self.isNull()) self->apply_guard();
    }));
  }
  paint_tab_items();
  refresh_guard();
}

DesktopSettingPage::~DesktopSettingPage() {
  subscriptions_.clear();
  guard_timer_ = runtime::ScopedTimer();
  // The tabs go first, while the page's tasks still take work: a control ending inside its pause (the trackpad
  // speed) hands over its last value as it goes.
  qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
  tasks_.cancel_all();
  if (!embedded_ && deps_.registry != nullptr) {
    // Only this page's entries: a newer page may have registered its own meanwhile.
    if (deps_.registry->find<SettingPageController>(kSettingPageControllerTag) == controller_) {
      deps_.registry->remove<SettingPageController>(kSettingPageControllerTag);
    }
    if (deps_.registry->find<runtime::Observable<SettingsTabKey>>(kSettingPageTabKeyTag) == selected_) {
      deps_.registry->remove<runtime::Observable<SettingsTabKey>>(kSettingPageTabKeyTag);
    }
  }
}

QWidget* DesktopSettingPage::build_frame(QWidget*) {
  auto* frame = new QWidget();
  frame->setObjectName(QStringLiteral("settingsFrame"));
  auto* row = new QHBoxLayout(frame);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* side = new QWidget(frame);
  side->setObjectName(QStringLiteral("settingsSide"));
  side->setFixedWidth(200);
  auto* side_column = new QVBoxLayout(side);
  side_column->setContentsMargins(0, 0, 0, 0);
  auto* heading = new QLabel(qs(context_.tr("Settings")), side);
  heading->setObjectName(QStringLiteral("settingsHeading"));
  heading->setTextFormat(Qt::PlainText);
  heading->setContentsMargins(20, 20, 0, 10);
  QFont font = heading->font();
  font.setPixelSize(22);
  font.setWeight(QFont::DemiBold);
  heading->setFont(font);
  side_column->addWidget(heading);
  auto* list_area = new QScrollArea(side);
  list_area->setFrameShape(QFrame::NoFrame);
  list_area->setWidgetResizable(true);
  // Transparent over the themed window, as the tabs are.
  list_area->viewport()->setAutoFillBackground(false);
  auto* list = new QWidget();
  list->setObjectName(QStringLiteral("settingsTabList"));
  auto* items = new QVBoxLayout(list);
  items->setContentsMargins(0, 0, 0, 0);
  items->setSpacing(0);
  QPointer<DesktopSettingPage> self(this);
  for (SettingsTabKey key : keys_) {
    auto* item = new TabItem(key, qs(context_.tr(std::string(settings_tab_label(key)))), [self](SettingsTabKey k) {
      if (!self.isNull()) self->select(k);
    }, list);
    items->addWidget(item);
    tab_items_.push_back(item);
  }
  items->addStretch(1);
  list_area->setWidget(list);
  list->setAutoFillBackground(false);
  side_column->addWidget(list_area, 1);
  row->addWidget(side);
  auto* divider = new QFrame(frame);
  divider->setFrameShape(QFrame::VLine);
  divider->setFixedWidth(1);
  row->addWidget(divider);
  stack_ = new QStackedWidget(frame);
  stack_->setObjectName(QStringLiteral("settingsPages"));
  for (SettingsTabKey key : keys_) stack_->addWidget(build_tab(key));
  row->addWidget(stack_, 1);
  return frame;
}

QWidget* DesktopSettingPage::build_tab(SettingsTabKey key) {
  TabEnv env;
  env.deps = &deps_;
  env.context = context_;
  switch (key) {
    case SettingsTabKey::general:
      return make_general_tab(env);
    case SettingsTabKey::safety:
      return make_safety_tab(env);
    case SettingsTabKey::network:
      return make_network_tab(env);
    case SettingsTabKey::display:
      return make_display_tab(env);
    case SettingsTabKey::account:
      return make_account_tab(env);
    case SettingsTabKey::printer:
      // Never offered on this platform; an empty page keeps the positions in step if it ever is.
      return new QWidget();
    case SettingsTabKey::about:
      return make_about_tab(env);
  }
  return new QWidget();
}

void DesktopSettingPage::select(SettingsTabKey key) {
  if (key != selected_->get()) {
    const std::optional<std::size_t> index = settings_tab_index(keys_, key);
    if (!index) return;
    jump(*index);
  }
  selected_->set(key);
}

void DesktopSettingPage::jump(std::size_t index) {
  if (stack_ == nullptr || index >= keys_.size()) return;
  stack_->setCurrentIndex(static_cast<int>(index));
  // The controller reports its page: the selected tab follows it.
  selected_->set(keys_[index]);
}

void DesktopSettingPage::paint_tab_items() {
  for (std::size_t i = 0; i < tab_items_.size() && i < keys_.size(); ++i) {
    static_cast<TabItem*>(tab_items_[i])->paint(keys_[i] == selected_->get());
  }
}

bool DesktopSettingPage::veiled() const {
  const int64_t videos = deps_.video_count != nullptr ? deps_.video_count->get() : 0;
  return guard_ && videos > 0;
}

void DesktopSettingPage::refresh_guard() {
  bridge::ParlaneImpl* core = deps_.core ? deps_.core() : nullptr;
  if (core != nullptr) {
    const std::string common_answer =
        core->mainGetCommonSync("is-remote-modify-enabled-by-control-permissions").value_or("");
    const std::string mode = core->mainGetOptionSync("access-mode").value_or("");
    const std::string allow = core->mainGetOptionSync("allow-remote-config-modification").value_or("");
    guard_ = common::canBeBlocked(common_answer, mode, allow);
  }
  apply_guard();
  schedule_guard();
}

void DesktopSettingPage::schedule_guard() {
  if (deps_.scheduler == nullptr) return;
  QPointer<DesktopSettingPage> self(this);
  guard_timer_ = runtime::ScopedTimer(deps_.scheduler->post_after(std::chrono::seconds(1), [self] {
    if (!self.isNull()) self->refresh_guard();
  }));
}

void DesktopSettingPage::apply_guard() {
  const bool covered = veiled();
  veil_->setVisible(covered);
  // Under the veil the content takes no input and no focus either (the veil takes the pointer).
  content_->setEnabled(!covered);
}

void DesktopSettingPage::checkPointer() {
  bridge::ParlaneImpl* core = deps_.core ? deps_.core() : nullptr;
  if (core == nullptr || deps_.scheduler == nullptr) return;
  tasks_.add(check_pointer(core, deps_.scheduler, block_));
}

}  // namespace velmora::ui::desktop::pages

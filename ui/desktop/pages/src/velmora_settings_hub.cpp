#include "velmora/ui/desktop/pages/velmora_settings_hub.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"
#include "velmora/ui/models/velmora_preparation.hpp"

namespace velmora::ui::desktop::pages {

namespace {

namespace kit = desktop::widgets;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The product's compact button form inside the hub: at least 36 high (the corner radius comes with the theme).
QPushButton* compact_button(const common::ThemeData& theme, const std::string& label, const char* symbol,
                            int symbol_size, QWidget* parent) {
  auto* button = new QPushButton(qs(label), parent);
  button->setMinimumHeight(36);
  if (symbol != nullptr) {
    button->setIcon(QIcon(kit::symbol_pixmap(symbol, symbol_size, theme.colorScheme.primary)));
    button->setIconSize(QSize(symbol_size, symbol_size));
  }
  return button;
}

QLabel* text_label(const std::string& text, int pixel_size, bool semibold, QWidget* parent) {
  auto* label = new QLabel(qs(text), parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPixelSize(pixel_size);
  if (semibold) font.setWeight(QFont::DemiBold);
  label->setFont(font);
  return label;
}

// The hub's page heading: title and text at the start, the actions at the end, moved to a run of their own 12
// below when they do not fit beside the texts. Colours come from the palette: a style sheet per label would cost
// more than the rest of the overview.
class HubHeading final : public QWidget {
 public:
  HubHeading(const common::ThemeData& theme, const std::string& title, const std::string& text,
             const std::vector<QWidget*>& actions, QWidget* parent)
      : QWidget(parent) {
    setObjectName(QStringLiteral("pageHeading"));
    titles_ = new QWidget(this);
    auto* column = new QVBoxLayout(titles_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    QLabel* t = text_label(title, 30, true, titles_);
    t->setWordWrap(false);
    t->setObjectName(QStringLiteral("pageTitle"));
    column->addWidget(t);
    QLabel* sub = text_label(text, theme.textTheme.bodyMedium.size.value_or(14), false, titles_);
    sub->setWordWrap(false);
    sub->setObjectName(QStringLiteral("pageSubtitle"));
    QPalette palette = sub->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(kit::muted_of(theme.colorScheme)));
    sub->setPalette(palette);
    column->addWidget(sub);
    actions_ = new QWidget(this);
    actions_->setObjectName(QStringLiteral("pageActions"));
    auto* row = new QHBoxLayout(actions_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    for (QWidget* action : actions) row->addWidget(action);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return place(w, false); }
  QSize sizeHint() const override {
    const QSize t = titles_->sizeHint(), a = actions_->sizeHint();
    return {t.width() + 20 + a.width(), std::max(t.height(), 7 + a.height())};
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(width(), true); }

 private:
  int place(int w, bool apply) const {
    const QSize t = titles_->sizeHint(), a = actions_->sizeHint();
    if (t.width() + 20 + a.width() <= w) {
      if (apply) {
        titles_->setGeometry(0, 0, t.width(), t.height());
        actions_->setGeometry(w - a.width(), 7, a.width(), a.height());
      }
      return std::max(t.height(), 7 + a.height());
    }
    if (apply) {
      titles_->setGeometry(0, 0, std::min(t.width(), w), t.height());
      actions_->setGeometry(0, t.height() + 12, std::min(a.width(), w), a.height());
    }
    return t.height() + 12 + a.height();
  }

  QWidget* titles_ = nullptr;
  QWidget* actions_ = nullptr;
};

}  // namespace

const std::vector<VelmoraSettingsCategory>& velmora_settings_categories() {
  static const std::vector<VelmoraSettingsCategory> all = {
      VelmoraSettingsCategory::security, VelmoraSettingsCategory::setup, VelmoraSettingsCategory::licenses};
  return all;
}

std::string velmora_settings_category_title(VelmoraSettingsCategory category) {
  switch (category) {
    case VelmoraSettingsCategory::security:
      return "安全与接入";
    case VelmoraSettingsCategory::setup:
      return "安装与系统权限";
    case VelmoraSettingsCategory::licenses:
      break;
  }
  return "开源与许可";
}

std::string velmora_settings_category_description(VelmoraSettingsCategory category) {
  switch (category) {
    case VelmoraSettingsCategory::security:
      return "管理控制权限与连接安全。";
    case VelmoraSettingsCategory::setup:
      return "检查安装、后台服务和系统授权。";
    case VelmoraSettingsCategory::licenses:
      break;
  }
  return "查看版本与开源组件许可。";
}

std::string velmora_settings_category_name(VelmoraSettingsCategory category) {
  switch (category) {
    case VelmoraSettingsCategory::security:
      return "security";
    case VelmoraSettingsCategory::setup:
      return "setup";
    case VelmoraSettingsCategory::licenses:
      break;
  }
  return "licenses";
}

int velmora_preferences_window_height(int window_height) { return std::clamp(window_height - 56, 240, 780); }

VelmoraUnlockSource velmora_unlock_source(std::shared_ptr<models::VelmoraPreparation> model) {
  VelmoraUnlockSource source;
  if (!model) return source;
  source.unlocked = [model] { return model->settingsUnlocked(); };
  source.busy = [model] { return model->busy(); };
  source.unlock = [model] { model->run(model->unlockSettings()); };
  source.listen = [model](std::function<void()> listener) { return model->listen(std::move(listener)); };
  return source;
}

VelmoraSettingsUnlock::VelmoraSettingsUnlock(const common::ThemeData& theme, VelmoraUnlockSource source, bool compact,
                                             QWidget* parent)
    : QWidget(parent), source_(std::move(source)) {
  setObjectName(QStringLiteral("velmoraSettingsUnlock"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  button_ = compact_button(theme, "解锁修改设置", "lock_open", compact ? 14 : 20, this);
  if (compact) {
    button_->setMinimumHeight(0);
    button_->setFlat(true);
  }
  layout->addWidget(button_);
  QPointer<VelmoraSettingsUnlock> self(this);
  QObject::connect(button_, &QPushButton::clicked, this, [self] {
    if (self.isNull() || !self->source_.unlock) return;
    if (self->source_.busy && self->source_.busy()) return;
    self->source_.unlock();
  });
  if (source_.listen) {
    changes_ = source_.listen([self] {
      if (!self.isNull()) self->follow();
    });
  }
  follow();
}

VelmoraSettingsUnlock::~VelmoraSettingsUnlock() { changes_ = runtime::Subscription(); }

void VelmoraSettingsUnlock::follow() {
  const bool unlocked = source_.unlocked && source_.unlocked();
  // Hidden, the widget takes no space in its layout.
  setVisible(!unlocked);
  button_->setEnabled(source_.unlock && !(source_.busy && source_.busy()));
}

QWidget* make_velmora_preferences(const DesktopSettingPage::Deps& deps, SettingsTabKey tab, bool overview,
                                  QWidget* parent) {
  auto* page = new DesktopSettingPage(deps, tab, /*embedded=*/true, /*generalOnly=*/overview, parent);
  page->setObjectName(qs("velmoraPreferences_" + std::string(settings_tab_name(tab))));
  return page;
}

VelmoraPreferencesWindow::VelmoraPreferencesWindow(const common::ThemeData& theme, const std::string& title,
                                                   const std::string& subtitle, QWidget* body,
                                                   std::function<void()> close, QWidget* parent)
    : QWidget(parent), theme_(theme) {
  setObjectName(QStringLiteral("velmoraPreferencesWindow"));
  setFixedWidth(kVelmoraPreferencesWindowWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(20, 16, 16, 16);
  row->setSpacing(0);
  row->addWidget(new kit::VelmoraBrandMark(36, header));
  row->addSpacing(14);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  texts->addWidget(text_label(title, 19, true, header));
  QLabel* sub = text_label(subtitle, 12, false, header);
  QPalette palette = sub->palette();
  palette.setColor(QPalette::WindowText, QColor::fromRgba(kit::muted_of(theme.colorScheme)));
  sub->setPalette(palette);
  texts->addWidget(sub);
  row->addLayout(texts, 1);
  auto* close_button = new QToolButton(header);
  close_button->setObjectName(QStringLiteral("velmoraPreferencesClose"));
  close_button->setFixedSize(32, 32);
  close_button->setIcon(QIcon(kit::symbol_pixmap("close", 18, theme.colorScheme.onSurface)));
  close_button->setToolTip(QStringLiteral("关闭"));
  close_button->setAccessibleName(QStringLiteral("关闭"));
  close_button->setAutoRaise(true);
  QObject::connect(close_button, &QToolButton::clicked, this, [close = std::move(close)] {
    if (close) close();
  });
  row->addWidget(close_button, 0, Qt::AlignTop);
  column->addWidget(header);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFixedHeight(1);
  column->addWidget(divider);
  if (body != nullptr) {
    body->setParent(this);
    column->addWidget(body, 1);
  }
}

void VelmoraPreferencesWindow::fitTo(int window_height) { setFixedHeight(velmora_preferences_window_height(window_height)); }

void VelmoraPreferencesWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
  painter.fillPath(shape, QColor::fromRgba(theme_.colorScheme.surface));
  QColor border = QColor::fromRgba(theme_.colorScheme.onSurface);
  border.setAlphaF(0.08);  // a faint outline
  painter.setPen(QPen(border, 1));
  painter.drawPath(shape);
}

VelmoraSettingsHub::VelmoraSettingsHub(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("velmoraSettingsHub"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  rebuild();
}

void VelmoraSettingsHub::open(VelmoraSettingsCategory category) {
  if (overview_scroll_ != nullptr) overview_offset_ = overview_scroll_->verticalScrollBar()->value();
  chosen_ = category;
  rebuild();
}

void VelmoraSettingsHub::back() {
  chosen_.reset();
  rebuild();
}

void VelmoraSettingsHub::rebuild() {
  // The page shown goes as a whole: a category page opened again starts with fresh state.
  if (content_ != nullptr) {
    layout_->removeWidget(content_);
    content_->hide();
    // Out of the hub at once, deleted once the press that asked for this has returned.
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  overview_scroll_ = nullptr;
  content_ = chosen_ ? build_category(*chosen_) : build_overview();
  layout_->addWidget(content_);
}

QWidget* VelmoraSettingsHub::build_overview() {
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("velmora-preferences-overview"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* column_widget = new QWidget();
  auto* column = new QVBoxLayout(column_widget);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(0);
  std::vector<QWidget*> destinations;
  QPointer<VelmoraSettingsHub> self(this);
  for (VelmoraSettingsCategory category : velmora_settings_categories()) {
    QPushButton* button =
        compact_button(deps_.theme, velmora_settings_category_title(category), nullptr, 0, column_widget);
    button->setObjectName(QStringLiteral("velmoraDestination_") + qs(velmora_settings_category_name(category)));
    QObject::connect(button, &QPushButton::clicked, this, [self, category] {
      if (!self.isNull()) self->open(category);
    });
    destinations.push_back(button);
  }
  column->addWidget(new HubHeading(deps_.theme, "设置", "管理软件偏好、安全与系统权限。", destinations, column_widget));
  column->addSpacing(28);
  if (deps_.overview_preferences) {
    if (QWidget* preferences = deps_.overview_preferences()) {
      preferences->setParent(column_widget);
      column->addWidget(preferences);
    }
  }
  column->addStretch(1);
  scroll->setWidget(column_widget);
  // Transparent over the themed hub: a filling viewport or content takes the application's palette (a style sheet
  // above hands that down), light in the dark theme.
  scroll->viewport()->setAutoFillBackground(false);
  column_widget->setAutoFillBackground(false);
  overview_scroll_ = scroll;
  // The place is set again once the content has its height (the first layout pass).
  const int offset = overview_offset_;
  QPointer<QScrollArea> area(scroll);
  QObject::connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, scroll, [area, offset](int, int maximum) {
    if (!area.isNull() && maximum >= offset && area->property("restored").isNull()) {
      area->verticalScrollBar()->setValue(offset);
      area->setProperty("restored", true);
    }
  });
  return scroll;
}

QWidget* VelmoraSettingsHub::build_category(VelmoraSettingsCategory category) {
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("velmoraCategoryPage"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(24, 24, 24, 0);
  column->setSpacing(0);
  std::vector<QWidget*> actions;
  if (category == VelmoraSettingsCategory::security && deps_.security_action) {
    if (QWidget* action = deps_.security_action()) actions.push_back(action);
  }
  QPushButton* back_button = compact_button(deps_.theme, "全部设置", "arrow_back", 16, page);
  back_button->setObjectName(QStringLiteral("velmoraSettingsBack"));
  QPointer<VelmoraSettingsHub> self(this);
  QObject::connect(back_button, &QPushButton::clicked, this, [self] {
    if (!self.isNull()) self->back();
  });
  actions.push_back(back_button);
  // VelmoraSettingsDetailHeading: the category's title and description, the actions and the way back at the end.
  column->addWidget(new HubHeading(deps_.theme, velmora_settings_category_title(category),
                                   velmora_settings_category_description(category), actions, page));
  column->addSpacing(24);
  QWidget* body = deps_.category_body ? deps_.category_body(category) : nullptr;
  if (body == nullptr) body = new QWidget();
  body->setParent(page);
  if (category == VelmoraSettingsCategory::security) {
    // The security body's cards sit closer to the page edge.
    body->setProperty("velmoraHeaderScope", true);
  }
  column->addWidget(body, 1);
  return page;
}

}  // namespace velmora::ui::desktop::pages

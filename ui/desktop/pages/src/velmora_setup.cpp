#include "velmora/ui/desktop/pages/velmora_setup.hpp"

#include <QColor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::pages {

using models::PreparationItem;
using models::VelmoraPermissionState;
using models::VelmoraPreparation;

namespace {

// The checklist's progress, drawn in the product's colours of the appearance it is shown in (read when painted: the
// window's theme reaches the widget after it is built). The style's own trough stays white under the dark theme.
class SetupProgress final : public QProgressBar {
 protected:
  void paintEvent(QPaintEvent*) override {
    const widgets::VelmoraPalette look = widgets::VelmoraPalette::around(*this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF whole = rect();
    const qreal radius = whole.height() / 2;
    painter.setBrush(QColor::fromRgba(static_cast<QRgb>(look.filledDisabledBackground)));
    painter.drawRoundedRect(whole, radius, radius);
    const int span = maximum() - minimum();
    if (span <= 0 || value() <= minimum()) return;
    QRectF done = whole;
    done.setWidth(whole.width() * (value() - minimum()) / span);
    painter.setBrush(QColor::fromRgba(static_cast<QRgb>(look.filledBackground)));
    painter.drawRoundedRect(done, radius, radius);
  }
};

QString text_of(const std::string& text) { return QString::fromStdString(text); }

QLabel* plain(const QString& text, QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setWordWrap(true);
  return label;
}

// A row that runs its action when pressed (when it has one).
class SetupRow final : public QWidget {
 public:
  SetupRow(std::function<void()> onTap, QWidget* parent = nullptr) : QWidget(parent), on_tap_(std::move(onTap)) {
    if (on_tap_) setCursor(Qt::PointingHandCursor);
    setEnabled(static_cast<bool>(on_tap_));
  }
  void activate() {
    if (on_tap_) on_tap_();
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) activate();
    QWidget::mouseReleaseEvent(event);
  }

 private:
  std::function<void()> on_tap_;
};

}  // namespace

VelmoraSetupPage::VelmoraSetupPage(std::shared_ptr<VelmoraPreparation> model, bool embedded, bool settingsPage,
                                   std::function<void()> onRepairService, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      embedded_(embedded),
      settings_page_(settingsPage),
      on_repair_service_(std::move(onRepairService)) {
  setObjectName(QStringLiteral("VelmoraSetupPage"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  if (model_) changes_ = model_->listen([this] { rebuild(); });
  rebuild();
}

VelmoraSetupPage::~VelmoraSetupPage() {
  changes_.reset();
}

void VelmoraSetupPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (refreshed_ || !model_) return;
  refreshed_ = true;
  // After the first frame, and only while still shown: opens the model's fast polling window.
  QTimer::singleShot(0, this, [this] {
    if (isVisible() && model_) model_->run(model_->refresh());
  });
}

void VelmoraSetupPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool wide = width() >= (settings_page_ ? 820 : 980);
  if (wide != wide_) {
    wide_ = wide;
    rebuild();
  }
}

void VelmoraSetupPage::rebuild() {
  if (content_ != nullptr) {
    content_->hide();
    content_->deleteLater();
  }
  content_ = nullptr;
  if (!model_) return;
  const VelmoraPreparation& m = *model_;
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget();
  body->setMaximumWidth(1120);
  auto* column = new QVBoxLayout(body);
  const int margin = settings_page_ ? 0 : (width() >= 700 ? 32 : 24);
  column->setContentsMargins(margin, margin, margin, margin);
  column->setSpacing(12);

  const int total = static_cast<int>(models::preparationItems().size());
  int ready_count = 0;
  for (const PreparationItem& item : models::preparationItems()) {
    auto found = m.results().find(item.id);
    if (found != m.results().end() && found->second) ++ready_count;
  }
  if (!embedded_) {
    auto* title = plain(ready_count == total && total > 0 ? QString::fromUtf8("准备完成") : QString::fromUtf8("完成准备，即可连接"));
    title->setObjectName(QStringLiteral("setupTitle"));
    title->setStyleSheet(QStringLiteral("font-size:22px;font-weight:600;"));
    column->addWidget(title);
    column->addWidget(plain(QString::fromUtf8("安装与授权集中完成，已生效的项目会自动识别。")));
  }
  auto* summary = plain(QStringLiteral("%1 / %2").arg(ready_count).arg(total) + QString::fromUtf8(" 项已就绪"));
  summary->setObjectName(QStringLiteral("setupSummary"));
  column->addWidget(summary);
  if (!settings_page_) {
    auto* bar = new SetupProgress();
    bar->setRange(0, total);
    bar->setValue(ready_count);
    bar->setTextVisible(false);
    bar->setObjectName(QStringLiteral("setupProgress"));
    bar->setFixedHeight(8);
    column->addWidget(bar);
  }

  auto make_row = [&](const PreparationItem& item) -> QWidget* {
    auto found = m.results().find(item.id);
    const bool passed = found != m.results().end() && found->second;
    auto status = m.statuses().find(item.id);
    std::function<void()> tap;
    if (!m.busy() && (!passed || item.id == "settings")) {
      tap = [model = model_, id = item.id] { model->run(model->activate(id)); };
    }
    auto* row = new SetupRow(std::move(tap));
    row->setObjectName(QStringLiteral("setupRow_") + text_of(item.id));
    auto* line = new QHBoxLayout(row);
    QString mark = passed ? QStringLiteral("✔") : QStringLiteral("○");
    if (status != m.statuses().end() && status->second.state == VelmoraPermissionState::checking) mark = QStringLiteral("…");
    auto* leading = plain(mark, row);
    leading->setObjectName(QStringLiteral("setupMark"));
    if (passed) leading->setStyleSheet(QStringLiteral("color:#27845B;"));
    line->addWidget(leading);
    auto* texts = new QVBoxLayout();
    texts->addWidget(plain(text_of(item.title), row));
    std::string under;
    if (status != m.statuses().end()) {
      under = status->second.description();
    } else {
      under = passed ? "已就绪" : "查看用途并处理";
    }
    auto* detail = plain(text_of(under), row);
    detail->setObjectName(QStringLiteral("setupDetail"));
    texts->addWidget(detail);
    line->addLayout(texts, 1);
    if (row->isEnabled()) line->addWidget(plain(QStringLiteral("›"), row));
    return row;
  };
  auto section = [&](const char* heading, std::initializer_list<const char*> ids) {
    auto* panel = new QWidget();
    panel->setObjectName(QStringLiteral("setupSection"));
    auto* inner = new QVBoxLayout(panel);
    auto* title = plain(QString::fromUtf8(heading), panel);
    title->setStyleSheet(QStringLiteral("font-weight:600;"));
    inner->addWidget(title);
    for (const PreparationItem& item : models::preparationItems()) {
      for (const char* id : ids) {
        if (item.id == id) inner->addWidget(make_row(item));
      }
    }
    return panel;
  };
  QWidget* install = section("安装与后台服务", {"install", "service"});
  QWidget* permissions = section("系统访问权限", {"screen", "accessibility", "input", "microphone", "network"});
  QWidget* accounts = section("接入账号", {"settings"});
  if (wide_) {
    auto* grid = new QHBoxLayout();
    auto* left = new QVBoxLayout();
    left->addWidget(install);
    left->addWidget(accounts);
    left->addStretch(1);
    grid->addLayout(left, 4);
    grid->addWidget(permissions, 6, Qt::AlignTop);
    column->addLayout(grid);
  } else {
    column->addWidget(install);
    column->addWidget(permissions);
    column->addWidget(accounts);
  }
  column->addWidget(plain(settings_page_ ? QString::fromUtf8("系统隐私确认需要由你本人完成。已生效的授权会自动识别。")
                                         : QString::fromUtf8("全部必需项通过后自动进入首页。系统隐私确认仍需由你本人完成。")));

  if (!m.message().empty()) {
    auto* message = plain(text_of(m.message()));
    message->setObjectName(QStringLiteral("setupMessage"));
    message->setStyleSheet(QStringLiteral("color:#d32f2f;"));
    column->addWidget(message);
  }
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(settings_page_ ? 12 : 24);
  auto* recheck = new QPushButton(QString::fromUtf8("↻ 重新检查全部项目"));
  recheck->setObjectName(QStringLiteral("setupRecheck"));
  recheck->setEnabled(!m.busy());
  QObject::connect(recheck, &QPushButton::clicked, this, [this] {
    model_->clearMessage();
    model_->run(model_->diagnose());
  });
  buttons->addWidget(recheck);
  auto* restart = new QPushButton(QString::fromUtf8("授权完成后，集中重新启动"));
  restart->setObjectName(QStringLiteral("setupRestart"));
  restart->setEnabled(!m.busy());
  QObject::connect(restart, &QPushButton::clicked, this, [this] { model_->run(model_->restartForPermissions()); });
  buttons->addWidget(restart);
  if (settings_page_ && on_repair_service_) {
    auto* repair = new QPushButton(QString::fromUtf8("检查或修复后台服务"));
    repair->setObjectName(QStringLiteral("setupRepair"));
    QObject::connect(repair, &QPushButton::clicked, this, [this] { on_repair_service_(); });
    buttons->addWidget(repair);
  }
  buttons->addStretch(1);
  column->addLayout(buttons);
  column->addStretch(1);
  scroll->setWidget(body);
  // The window's fill shows through: the theme sets the window's colours and every widget's text colour, while a
  // scroll area would paint its own light fill under the dark theme's light text.
  scroll->viewport()->setAutoFillBackground(false);
  body->setAutoFillBackground(false);
  layout()->addWidget(scroll);
  content_ = scroll;
}

VelmoraSetupGate::VelmoraSetupGate(std::shared_ptr<VelmoraPreparation> model, std::function<QWidget*()> builder,
                                   QWidget* parent)
    : QWidget(parent), model_(std::move(model)), builder_(std::move(builder)) {
  setObjectName(QStringLiteral("VelmoraSetupGate"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  if (model_) changes_ = model_->listen([this] { follow(); });
  follow();
}

VelmoraSetupGate::~VelmoraSetupGate() { changes_.reset(); }

void VelmoraSetupGate::follow() {
  const bool show_content = !model_ || model_->ready();
  if (show_content && content_ == nullptr) {
    if (page_ != nullptr) {
      page_->hide();
      page_->deleteLater();
      page_ = nullptr;
    }
    content_ = builder_ ? builder_() : new QWidget();
    content_->setParent(this);
    layout()->addWidget(content_);
    content_->show();
  } else if (!show_content && page_ == nullptr) {
    if (content_ != nullptr) {
      content_->hide();
      content_->deleteLater();
      content_ = nullptr;
    }
    page_ = new VelmoraSetupPage(model_, /*embedded=*/false, /*settingsPage=*/false, {}, this);
    layout()->addWidget(page_);
    page_->show();
  }
}

}  // namespace velmora::ui::desktop::pages

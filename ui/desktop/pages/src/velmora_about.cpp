// The product's about page and its licence entries; the licences page opens over the window the page is in.
#include "velmora/ui/desktop/pages/velmora_about.hpp"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>

#include "velmora/ui/common/assets.hpp"

#ifndef VELMORA_APP_VERSION
#define VELMORA_APP_VERSION "0.0.0"
#endif
#ifndef VELMORA_APP_BUILD_NUMBER
#define VELMORA_APP_BUILD_NUMBER "0"
#endif

namespace velmora::ui::desktop::pages {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
QColor colour(common::Argb argb) { return QColor::fromRgba(argb); }

QLabel* plain_label(const std::string& text, int pixel_size, int weight, QColor fg, QWidget* parent) {
  auto* label = new QLabel(q(text), parent);
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPixelSize(pixel_size);
  font.setWeight(static_cast<QFont::Weight>(weight));
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, fg);
  label->setPalette(palette);
  return label;
}

QColor muted(const common::ThemeData& theme) {
  QColor c = colour(theme.colorScheme.onSurface);
  c.setAlphaF(0.62);
  return c;
}

std::optional<std::string> packaged_text(const std::string& path) {
  const std::optional<QByteArray> bytes = common::load_asset(path);
  if (!bytes) return std::nullopt;
  return bytes->toStdString();
}

LicenseRegistryResult engine_registry() {
  return platform::ui_engine::read_license_registry(platform::ui_engine::app_packages());
}

constexpr int kPairBreakpoint = 820;
constexpr int kPairGap = 20;

}  // namespace

const std::vector<VelmoraLicenseInfo>& velmora_about_licenses() {
  static const std::vector<VelmoraLicenseInfo> entries = {
      {"Parlane", "1.5.0", "AGPL-3.0", "assets/velmora/Parlane-LICENSE.txt"},
      {"Tarnwick", "2.6.4", "LGPL-3.0", "assets/velmora/Tarnwick-LICENSE.txt"}};
  return entries;
}

VelmoraPackageInfo velmora_build_package_info() { return {VELMORA_APP_VERSION, VELMORA_APP_BUILD_NUMBER}; }

std::string velmora_version_line(bool pending, const std::optional<VelmoraPackageInfo>& info) {
  if (pending) return "正在读取版本…";
  if (!info) return "版本信息暂不可用";
  return "版本 " + info->version;
}

VelmoraLicenseEntry::VelmoraLicenseEntry(const common::ThemeData& theme, VelmoraLicenseInfo info,
                                         std::function<std::optional<std::string>(const std::string&)> read_text,
                                         QWidget* parent)
    : QWidget(parent), theme_(theme), info_(std::move(info)), read_text_(std::move(read_text)) {
  setObjectName(QStringLiteral("velmoraLicenseEntry"));
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(q(info_.name));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 14, 16, 14);
  column->setSpacing(10);
  auto* head = new QHBoxLayout();
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* title = plain_label(info_.name + " · " + info_.version, 14, 600, colour(theme_.colorScheme.onSurface), this);
  title->setObjectName(QStringLiteral("licenseTitle"));
  texts->addWidget(title);
  auto* subtitle = plain_label(info_.license, 12, 400, muted(theme_), this);
  subtitle->setObjectName(QStringLiteral("licenseSubtitle"));
  texts->addWidget(subtitle);
  head->addLayout(texts, 1);
  chevron_ = plain_label("⌄", 16, 400, muted(theme_), this);
  chevron_->setObjectName(QStringLiteral("licenseChevron"));
  head->addWidget(chevron_, 0, Qt::AlignVCenter);
  column->addLayout(head);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("licenseTextBox"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setMaximumHeight(260);
  text_ = plain_label("正在读取许可…", 11, 400, muted(theme_), nullptr);
  text_->setObjectName(QStringLiteral("licenseText"));
  text_->setWordWrap(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  scroll->setWidget(text_);
  // The card's fill shows through the box (its text is drawn in the card's colours).
  scroll->viewport()->setAutoFillBackground(false);
  text_->setAutoFillBackground(false);
  box_ = scroll;
  box_->hide();
  column->addWidget(box_);
}

void VelmoraLicenseEntry::toggle() {
  open_ = !open_;
  if (open_ && !loaded_) {
    // Read once, on the first opening, and kept for the entry's life.
    loaded_ = true;
    const std::optional<std::string> text = read_text_ ? read_text_(info_.text_file) : std::nullopt;
    text_->setText(text ? q(*text) : QStringLiteral("许可暂不可用，请查看安装包中的许可文件。"));
  }
  // The chevron turns half a turn at once (the entry has no animation of its own).
  chevron_->setText(open_ ? QStringLiteral("⌃") : QStringLiteral("⌄"));
  box_->setVisible(open_);
  update();
}

void VelmoraLicenseEntry::mousePressEvent(QMouseEvent* event) {
  // A press inside the opened text selects it; elsewhere on the card it opens or closes the entry.
  if (open_ && box_->geometry().contains(event->position().toPoint())) return;
  if (event->button() == Qt::LeftButton) toggle();
}

void VelmoraLicenseEntry::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QWidget::enterEvent(event);
}

void VelmoraLicenseEntry::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

void VelmoraLicenseEntry::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = colour(theme_.card_background.value_or(theme_.cardColor));
  if (hovered_) fill = fill.darker(104);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  painter.fillPath(shape, fill);
  QColor edge = colour(theme_.colorScheme.onSurface);
  edge.setAlphaF(0.08);
  painter.setPen(edge);
  painter.drawPath(shape);
}

VelmoraAbout::VelmoraAbout(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("velmoraAbout"));
  if (!deps_.read_text) deps_.read_text = packaged_text;
  if (!deps_.load_registry) deps_.load_registry = engine_registry;
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  pair_ = new QWidget(content);
  pair_->setObjectName(QStringLiteral("aboutLicensePair"));
  auto* pair = new QBoxLayout(QBoxLayout::LeftToRight, pair_);
  pair->setContentsMargins(0, 0, 0, 0);
  pair->setSpacing(kPairGap);
  for (const VelmoraLicenseInfo& info : velmora_about_licenses()) {
    pair->addWidget(new VelmoraLicenseEntry(deps_.theme, info, deps_.read_text, pair_), 1, Qt::AlignTop);
  }
  column->addWidget(pair_);
  auto* others = new QPushButton(QStringLiteral("其他依赖许可"), content);
  others->setObjectName(QStringLiteral("aboutOtherLicenses"));
  QObject::connect(others, &QPushButton::clicked, this, [this] { openLicenses(); });
  column->addWidget(others, 0, Qt::AlignLeft);
  auto* line = new QHBoxLayout();
  line->setSpacing(8);
  version_ = plain_label(velmora_version_line(true, std::nullopt), 13, 400, muted(deps_.theme), content);
  version_->setObjectName(QStringLiteral("aboutVersion"));
  version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  line->addWidget(version_);
  const QColor primary = colour(deps_.theme.colorScheme.primary);
  badge_ = plain_label("", 10, 600, primary, content);
  badge_->setObjectName(QStringLiteral("buildBadge"));
  QColor tint = primary;
  tint.setAlphaF(0.10);
  badge_->setStyleSheet(QStringLiteral("color:%1;background:%2;border-radius:6px;padding:1px 6px;")
                            .arg(primary.name(QColor::HexArgb), tint.name(QColor::HexArgb)));
  badge_->hide();
  line->addWidget(badge_);
  line->addStretch(1);
  column->addLayout(line);
  column->addStretch(1);
  scroll->setWidget(content);
  // The page stands on whatever surface its owner gives it.
  scroll->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  outer->addWidget(scroll);
  // Asked once, after the page first shows the pending line.
  QPointer<VelmoraAbout> self(this);
  auto ask = deps_.package_info;
  QMetaObject::invokeMethod(
      this,
      [self, ask] {
        if (self.isNull()) return;
        self->show_package(ask ? ask() : std::nullopt);
      },
      Qt::QueuedConnection);
}

VelmoraAbout::~VelmoraAbout() {
  // The licences page lives over the window, not inside this page: it goes with it.
  delete licenses_.data();
}

void VelmoraAbout::show_package(const std::optional<VelmoraPackageInfo>& info) {
  version_->setText(q(velmora_version_line(false, info)));
  const bool badge = info && !info->build_number.empty();
  if (badge) badge_->setText(q(info->build_number));
  badge_->setVisible(badge);
}

void VelmoraAbout::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  auto* pair = static_cast<QBoxLayout*>(pair_->layout());
  pair->setDirection(width() >= kPairBreakpoint ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

void VelmoraAbout::openLicenses() {
  if (licenses_ != nullptr) return;
  QWidget* host = window();
  QPointer<VelmoraAbout> self(this);
  VelmoraLicensesPage::Deps deps{deps_.theme, deps_.load_registry, [self] {
                                   if (self.isNull() || self->licenses_ == nullptr) return;
                                   self->licenses_->hide();
                                   self->licenses_->deleteLater();
                                   self->licenses_ = nullptr;
                                 }};
  licenses_ = new VelmoraLicensesPage(std::move(deps), host == this ? nullptr : host);
  licenses_->setGeometry(host == this ? QRect(QPoint(), size()) : host->rect());
  host->installEventFilter(this);
  licenses_->show();
  licenses_->raise();
}

bool VelmoraAbout::eventFilter(QObject* watched, QEvent* event) {
  if (licenses_ != nullptr && watched == window() && event->type() == QEvent::Resize) {
    licenses_->setGeometry(window()->rect());
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmora::ui::desktop::pages

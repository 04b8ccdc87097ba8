#include "velmora/ui/desktop/widgets/velmora_session_layout.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <map>
#include <tuple>

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::widgets {

QPixmap cachedSymbol(const std::string& name, int size, common::Argb colour) {
  static std::map<std::tuple<std::string, int, common::Argb>, QPixmap> drawn;
  auto key = std::make_tuple(name, size, colour);
  auto found = drawn.find(key);
  if (found != drawn.end()) return found->second;
  QPixmap picture = symbol_pixmap(name, size, colour);
  drawn.emplace(std::move(key), picture);
  return picture;
}

ElidedLinesLabel::ElidedLinesLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(parent), full_(text), max_lines_(std::max(1, maxLines)) {
  // The text comes from the other side: never read as markup.
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setText(full_);
  setAccessibleName(full_);
}

void ElidedLinesLabel::setFullText(const QString& text) {
  full_ = text;
  setAccessibleName(full_);
  setText(shownAt(width()));
  updateGeometry();
}

QString ElidedLinesLabel::elided(const QString& text, const QFont& font, int width, int maxLines) {
  if (width <= 0 || text.isEmpty()) return text;
  const QFontMetrics metrics(font);
  // Most texts fit one line: no line breaking for them.
  if (!text.contains(QLatin1Char('\n')) && metrics.horizontalAdvance(text) <= width) return text;
  QStringList lines;
  // Each paragraph of the text breaks into lines of its own.
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (int p = 0; p < paragraphs.size(); ++p) {
    const QString& paragraph = paragraphs[p];
    QTextLayout layout(paragraph, font);
    layout.beginLayout();
    bool cut = false;
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      if (static_cast<int>(lines.size()) + 1 == maxLines) {
        const QString rest = paragraph.mid(line.textStart());
        const bool more = p + 1 < paragraphs.size();
        QString last = metrics.elidedText(rest, Qt::ElideRight, width);
        if (more && last == rest) last = metrics.elidedText(rest + QStringLiteral("…"), Qt::ElideRight, width);
        lines << last;
        cut = true;
        break;
      }
      lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    if (cut) break;
  }
  return lines.join(QLatin1Char('\n'));
}

QString ElidedLinesLabel::shownAt(int width) const {
  // Layouts ask for the same width many times while a card is built: the text is broken once per width.
  if (width != cached_width_ || full_ != cached_for_) {
    cached_width_ = width;
    cached_for_ = full_;
    cached_text_ = elided(full_, font(), width, max_lines_);
  }
  return cached_text_;
}

int ElidedLinesLabel::heightForWidth(int width) const {
  const QString shown = shownAt(width);
  const int count = shown.isEmpty() ? 1 : static_cast<int>(shown.count(QLatin1Char('\n'))) + 1;
  const QMargins m = contentsMargins();
  return count * QFontMetrics(font()).lineSpacing() + m.top() + m.bottom();
}

QSize ElidedLinesLabel::sizeHint() const {
  const QSize plain = QLabel::sizeHint();
  return QSize(std::min(plain.width(), 240), heightForWidth(width() > 0 ? width() : plain.width()));
}

QSize ElidedLinesLabel::minimumSizeHint() const { return QSize(1, QFontMetrics(font()).lineSpacing()); }

void ElidedLinesLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  const QString shown = shownAt(event->size().width());
  if (shown != text()) {
    setText(shown);
    updateGeometry();
  }
}

// --- session header ---

void VelmoraSessionHeader::paintEvent(QPaintEvent*) {
  // Painted here, not by a style sheet: sheets made building a card several times slower.
  const VelmoraPalette palette = VelmoraPalette::around(*this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor::fromRgba(palette.primary).lighter(170), 1));
  painter.setBrush(QColor::fromRgba(palette.surface));
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

QString VelmoraSessionHeader::statusLine(const std::string& status, const std::string& time) {
  QString line = QString::fromStdString(status);
  if (!time.empty()) line += QStringLiteral(" · ") + QString::fromStdString(time);
  return line;
}

VelmoraSessionHeader::VelmoraSessionHeader(const std::string& name, const std::string& status,
                                           const std::string& time, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("velmoraSessionHeader"));
  const VelmoraPalette palette = VelmoraPalette::of(common::Brightness::light);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(10);
  auto* symbol = new QLabel(this);
  symbol->setObjectName(QStringLiteral("velmoraSessionSymbol"));
  symbol->setPixmap(cachedSymbol("monitor", 28, palette.primary));
  symbol->setFixedSize(32, 32);
  symbol->setAlignment(Qt::AlignCenter);
  row->addWidget(symbol, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(2);
  const QString shown_name = name.empty() ? QString::fromUtf8("远程电脑") : QString::fromStdString(name);
  auto* name_label = new ElidedLinesLabel(shown_name, 2, this);
  name_label->setObjectName(QStringLiteral("velmoraSessionName"));
  QFont bold = name_label->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  name_label->setFont(bold);
  name_ = name_label;
  column->addWidget(name_);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("velmoraSessionStatus"));
  status_->setTextFormat(Qt::PlainText);
  QPalette muted = status_->palette();
  muted.setColor(QPalette::WindowText, QColor::fromRgba(palette.muted));
  status_->setPalette(muted);
  status_->setText(statusLine(status, time));
  column->addWidget(status_);
  row->addLayout(column, 1);
}

void VelmoraSessionHeader::setStatus(const std::string& status, const std::string& time) {
  status_->setText(statusLine(status, time));
}

QString VelmoraSessionHeader::nameText() const { return static_cast<ElidedLinesLabel*>(name_)->fullText(); }
QString VelmoraSessionHeader::statusText() const { return status_->text(); }

// --- measuring box ---

ReceivingExtentBox::ReceivingExtentBox(QWidget* child, HeightCallback onHeight, QWidget* parent)
    : QWidget(parent), child_(child), on_height_(std::move(onHeight)) {
  setObjectName(QStringLiteral("receivingExtentBox"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (child_ != nullptr) column->addWidget(child_);
  // The box takes its child's natural height from the layout around it, so its height is what the child needs.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ReceivingExtentBox::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  measure();
}

bool ReceivingExtentBox::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // The child asked for a new size: what it needs may have changed while the box's own size could not. A box
  // coming on screen measures what it missed while hidden.
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) measure();
  return handled;
}

double ReceivingExtentBox::neededHeight() const {
  QLayout* column = layout();
  if (column == nullptr) return height();
  // The child laid out with its own constraints at the box's width, not squeezed into the room the box has.
  if (column->hasHeightForWidth()) return column->totalHeightForWidth(width());
  return column->totalSizeHint().height();
}

void ReceivingExtentBox::measure() {
  // Nothing fits to a box off screen (a card behind the selected tab): it is measured once it is shown.
  if (!isVisible()) return;
  const double height = neededHeight();
  if (last_height_ && *last_height_ == height) return;
  // Stored at once: a report dropped below is made again only when a later layout changes the height.
  last_height_ = height;
  QTimer::singleShot(0, this, [this, height] {
    if (parentWidget() == nullptr) return;
    if (on_height_) on_height_(height);
  });
}

// --- card layout ---

bool ReceivingLayoutState::pinsPanel(double available, std::optional<double> panel) {
  return available >= 240 && available >= panel.value_or(0) + 28;
}

std::optional<std::pair<double, double>> ReceivingLayoutState::takeReport() {
  if (!top || !panel) return std::nullopt;
  const std::pair<double, double> pair{*top + *panel + kReceivingGap + 2 * kReceivingMargin, available};
  if (lastReport && *lastReport == pair) return std::nullopt;
  lastReport = pair;
  return pair;
}

VelmoraConnectionManagerLayout::VelmoraConnectionManagerLayout(QWidget* header, QWidget* board, QWidget* panel,
                                                               HeightCallback onHeight, QWidget* parent)
    : QWidget(parent), on_height_(std::move(onHeight)) {
  setObjectName(QStringLiteral("velmoraConnectionManagerLayout"));
  // The window fits itself to the reported height: what the card would need never forces the window larger.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  auto* top = new QWidget();
  top->setObjectName(QStringLiteral("receivingTopPart"));
  auto* top_column = new QVBoxLayout(top);
  top_column->setContentsMargins(0, 0, 0, 0);
  top_column->setSpacing(0);
  if (header != nullptr) top_column->addWidget(header);
  if (board != nullptr) {
    top_column->addSpacing(kReceivingBoardGap);
    top_column->addWidget(board);
  }
  top_box_ = new ReceivingExtentBox(top, [this](double height) {
    state_.top = height;
    report();
  });
  top_box_->setObjectName(QStringLiteral("receivingTopBox"));
  panel_box_ = new ReceivingExtentBox(panel, [this](double height) {
    state_.panel = height;
    arrange(ReceivingLayoutState::pinsPanel(state_.available, state_.panel));
    report();
  });
  panel_box_->setObjectName(QStringLiteral("receivingPanelBox"));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("receivingScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_content_ = new QWidget();
  scroll_content_->setObjectName(QStringLiteral("receivingScrollContent"));
  scroll_column_ = new QVBoxLayout(scroll_content_);
  scroll_column_->setSpacing(0);
  scroll_->setWidget(scroll_content_);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_content_->setAutoFillBackground(false);
  column->addWidget(scroll_, 1);
  panel_holder_ = new QWidget(this);
  panel_holder_->setObjectName(QStringLiteral("receivingPanelHolder"));
  auto* holder_column = new QVBoxLayout(panel_holder_);
  holder_column->setContentsMargins(kReceivingMargin, kReceivingGap, kReceivingMargin, kReceivingMargin);
  column->addWidget(panel_holder_);
  arrange(false);
}

void VelmoraConnectionManagerLayout::arrange(bool pinned) {
  if (arranged_ && pinned == pinned_) return;
  arranged_ = true;
  pinned_ = pinned;
  // Only the layout items go; the two boxes are placed again below.
  while (QLayoutItem* item = scroll_column_->takeAt(0)) delete item;
  panel_holder_->layout()->removeWidget(panel_box_);
  if (pinned) {
    scroll_column_->setContentsMargins(kReceivingMargin, kReceivingMargin, kReceivingMargin, 0);
    scroll_column_->addWidget(top_box_);
    scroll_column_->addStretch(1);
    panel_holder_->layout()->addWidget(panel_box_);
    panel_holder_->show();
  } else {
    scroll_column_->setContentsMargins(kReceivingMargin, kReceivingMargin, kReceivingMargin, kReceivingMargin);
    scroll_column_->addWidget(top_box_);
    scroll_column_->addSpacing(kReceivingGap);
    scroll_column_->addWidget(panel_box_);
    scroll_column_->addStretch(1);
    panel_holder_->hide();
  }
  // A card not on screen yet shows its boxes with itself: showing them now would lay the card out before its
  // page is ever shown (most cards of a reload are pages behind the selected one).
  if (!isVisible()) return;
  top_box_->show();
  panel_box_->show();
}

void VelmoraConnectionManagerLayout::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  state_.available = event->size().height();
  arrange(ReceivingLayoutState::pinsPanel(state_.available, state_.panel));
  QTimer::singleShot(0, this, [this] { report(); });
}

void VelmoraConnectionManagerLayout::report() {
  if (!isVisible()) return;
  const auto pair = state_.takeReport();
  if (pair && on_height_) on_height_(pair->first, pair->second);
}

}  // namespace velmora::ui::desktop::widgets

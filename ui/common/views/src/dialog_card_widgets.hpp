#pragma once
// The widgets a dialog's card is made of (the wrapping row of chips, the card's frame, the dialog's labels, the
// symbol box of a product message) and the painting and wrapping rules they share with the dialog's layer.

#include <QColor>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QList>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPixmapCache>
#include <QPointer>
#include <QResizeEvent>
#include <QString>
#include <algorithm>
#include <vector>

namespace velmora::ui::common::views::detail {

// Lays its children out in rows that wrap (chips).
class FlowLayout final : public QLayout {
 public:
  FlowLayout(QWidget* parent, int spacing, int run_spacing) : QLayout(parent), h_(spacing), v_(run_spacing) {
    setContentsMargins(0, 0, 0, 0);
  }
  ~FlowLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int i) const override { return i >= 0 && i < items_.size() ? items_[i] : nullptr; }
  QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSize() const override {
    QSize size;
    for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    return size;
  }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    arrange(rect, true);
  }

 private:
  int arrange(const QRect& rect, bool apply) const {
    int x = rect.x(), y = rect.y(), line = 0;
    for (QLayoutItem* item : items_) {
      const QSize hint = item->sizeHint();
      if (x + hint.width() > rect.right() + 1 && line > 0) {
        x = rect.x();
        y += line + v_;
        line = 0;
      }
      if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
      x += hint.width() + h_;
      line = std::max(line, hint.height());
    }
    return y + line - rect.y();
  }
  QList<QLayoutItem*> items_;
  int h_, v_;
};

// Qt's raster engine hands a translucent fill or blend of more than about a hundred rows to its thread pool and
// waits for it; for the few rows of a dialog that costs more than the fill. Painting in bands of 64 rows keeps the
// work on the UI thread.
constexpr int kBandRows = 64;

void fill_in_bands(QPainter& painter, const QRect& area, const QColor& colour);
void draw_in_bands(QPainter& painter, const QRect& area, const QPixmap& pixmap);

// Labels of plain text that may wrap. A label that wraps is laid out over and over while the card finds its size
// (each time a shaping of its whole text), so a text that fits on one line in any dialog is left unwrapped; should
// the window be too narrow for the card, the card wraps them all (DialogLayer::place_card).
constexpr int kOneLineWidth = 260;

void settle_wrapping(const std::vector<QPointer<QLabel>>& labels, bool wrap_all);

// The card of a dialog: its rounded frame, drawn once per size into a picture that each paint copies (the window's
// style sheet styles what is inside it).
class CardFrame final : public QFrame {
 public:
  CardFrame(QWidget* parent, QColor fill, QColor side, double radius)
      : QFrame(parent), fill_(fill), side_(side), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent* event) override {
    const qreal ratio = devicePixelRatioF();
    // Every dialog of a size and look shares one picture.
    const QString key = QStringLiteral("velmora-card:%1x%2@%3:%4:%5:%6")
                            .arg(width()).arg(height()).arg(ratio).arg(fill_.rgba()).arg(side_.rgba()).arg(radius_);
    if (!QPixmapCache::find(key, &picture_)) {
      picture_ = QPixmap(size() * ratio);
      picture_.setDevicePixelRatio(ratio);
      picture_.fill(Qt::transparent);
      QPainter painter(&picture_);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(QPen(side_, 1));
      painter.setBrush(fill_);
      painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
      painter.end();
      QPixmapCache::insert(key, picture_);
    }
    QPainter painter(this);
    draw_in_bands(painter, event->rect() & rect(), picture_);
  }

 private:
  QColor fill_, side_;
  double radius_;
  QPixmap picture_;
};

// A text of a dialog in its role's colour. The window's style sheet gives every widget the theme's text colour when
// it styles it, so the label puts its own colour back each time it has been styled. A selectable label makes its
// selection machinery (a text document per label) when the pointer first comes over it, not for every label of
// every dialog that opens.
class DialogLabel final : public QLabel {
 public:
  DialogLabel(const QString& text, QWidget* parent, QColor colour, bool selectable)
      : QLabel(parent), colour_(colour), selectable_(selectable) {
    // Titles, bodies and field errors come from the core, the server or a peer: shown as they are, never read as
    // markup (a link's rich text is built escaped by its own node).
    setTextFormat(Qt::PlainText);
    setText(text);
    apply_colour();
  }

  // One line, cut with an ellipsis where the label is given less than the whole text needs (the text asks for its
  // whole width, and makes do with the ellipsis alone).
  void elideToOneLine() {
    full_ = text();
    elide_ = true;
    setWordWrap(false);
    updateGeometry();
  }
  QSize sizeHint() const override {
    if (!elide_) return QLabel::sizeHint();
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(full_) + m.left() + m.right() + 1, QLabel::sizeHint().height()};
  }
  QSize minimumSizeHint() const override {
    if (!elide_) return QLabel::minimumSizeHint();
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + m.left() + m.right(),
            QLabel::minimumSizeHint().height()};
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    if (elide_) {
      const QMargins m = contentsMargins();
      setText(fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, width() - m.left() - m.right())));
    }
  }

  bool event(QEvent* event) override {
    if (selectable_ && (event->type() == QEvent::Enter || event->type() == QEvent::MouseButtonPress)) {
      selectable_ = false;
      setTextInteractionFlags(textInteractionFlags() | Qt::TextSelectableByMouse);
    }
    const bool handled = QLabel::event(event);
    if (event->type() == QEvent::Polish) apply_colour();
    return handled;
  }

 private:
  void apply_colour() {
    QPalette p = palette();
    if (p.color(QPalette::WindowText) == colour_ && p.color(QPalette::Text) == colour_) return;
    p.setColor(QPalette::WindowText, colour_);
    p.setColor(QPalette::Text, colour_);
    setPalette(p);
  }

  QColor colour_;
  bool selectable_;
  bool elide_ = false;
  QString full_;
};

// The symbol of a product message on a rounded box of its colour at 6.5 %, painted (not a style sheet, which would
// cost a parse per dialog).
class IconBox final : public QLabel {
 public:
  IconBox(QColor colour, QWidget* parent) : QLabel(parent), colour_(colour) { colour_.setAlphaF(0.065); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour_);
    painter.drawRoundedRect(rect(), 12, 12);
    painter.end();
    QLabel::paintEvent(event);
  }

 private:
  QColor colour_;
};

}  // namespace velmora::ui::common::views::detail

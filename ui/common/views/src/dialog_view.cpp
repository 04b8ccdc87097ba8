#include "velmora_ui/common/views/dialog_view.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "velmora_ui/common/dialog_frame.hpp"
#include "velmora_ui/common/msgbox.hpp"
#include "velmora_ui/common/views/qt_theme.hpp"
#include "velmora_ui/common/validation_rules.hpp"

namespace velmora::ui::common::views {

namespace {

constexpr Argb kRuleChipPass = kRulePassBackground;
constexpr Argb kRuleChipFail = kRuleFailBackground;

QString q(const std::string& text) { return QString::fromStdString(text); }

QString css(QColor c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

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

void fill_in_bands(QPainter& painter, const QRect& area, const QColor& colour) {
  for (int y = area.top(); y <= area.bottom(); y += kBandRows) {
    painter.fillRect(QRect(area.left(), y, area.width(), std::min(kBandRows, area.bottom() + 1 - y)), colour);
  }
}

void draw_in_bands(QPainter& painter, const QRect& area, const QPixmap& pixmap) {
  const qreal ratio = pixmap.devicePixelRatio();
  for (int y = area.top(); y <= area.bottom(); y += kBandRows) {
    const int rows = std::min(kBandRows, area.bottom() + 1 - y);
    painter.drawPixmap(QRectF(area.left(), y, area.width(), rows), pixmap,
                       QRectF(area.left() * ratio, y * ratio, area.width() * ratio, rows * ratio));
  }
}

// Labels of plain text that may wrap. A label that wraps is laid out over and over while the card finds its size
// (each time a shaping of its whole text), so a text that fits on one line in any dialog is left unwrapped; should
// the window be too narrow for the card, the card wraps them all (DialogLayer::place_card).
constexpr int kOneLineWidth = 260;

void settle_wrapping(const std::vector<QPointer<QLabel>>& labels, bool wrap_all) {
  for (const QPointer<QLabel>& l : labels) {
    if (!l || l->wordWrap()) continue;
    // The unwrapped label's size is what the layout asks next anyway (the label keeps it).
    if (wrap_all || l->text().contains(QLatin1Char('\n')) || l->sizeHint().width() > kOneLineWidth) l->setWordWrap(true);
  }
}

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

std::string utf8_prefix_bytes(const QString& text, int utf16_pos) {
  return text.left(utf16_pos).toStdString();
}

int utf16_pos_of(const std::string& text, std::size_t byte_pos) {
  return static_cast<int>(QString::fromStdString(text.substr(0, std::min(byte_pos, text.size()))).size());
}

// Cuts a multi-line entry back to `max_length` UTF-16 code units by removing the units just before the cursor (what
// the last edit put there), never half of a surrogate pair; the cursor stays where the kept text ends.
void limit_plain_text(QPlainTextEdit& edit, int max_length) {
  const QString text = edit.toPlainText();
  const int excess = static_cast<int>(text.size()) - max_length;
  if (excess <= 0) return;
  const int cursor_at = edit.textCursor().position();
  int end = cursor_at >= excess ? cursor_at : static_cast<int>(text.size());
  int start = end - excess;
  if (start > 0 && text.at(start).isLowSurrogate() && text.at(start - 1).isHighSurrogate()) --start;
  QTextCursor cut = edit.textCursor();
  cut.setPosition(start);
  cut.setPosition(end, QTextCursor::KeepAnchor);
  cut.removeSelectedText();
  edit.setTextCursor(cut);
}

}  // namespace

struct DialogLayer::Cache {
  struct Editor {
    QPointer<QWidget> widget;
    runtime::Subscription subscription;
    std::function<TextEditingValue(const TextEditingValue&, const TextEditingValue&)> formatter;
    std::function<bool(int, bool)> on_key;
    int max_length = 0;  // multi-line entry: QPlainTextEdit has no limit of its own
    bool updating = false;
  };
  std::map<TextController*, std::shared_ptr<Editor>> editors;
  std::map<QObject*, std::function<bool(int, bool)>> key_handlers;
  QPointer<QWidget> first_autofocus;
  bool focused_once = false;
  std::vector<QPointer<QLabel>> may_wrap;
};

namespace {

class Renderer {
 public:
  Renderer(const ThemeData& theme, const QtOverlay::Look& look, DialogLayer::Cache& cache)
      : theme_(theme), look_(look), cache_(cache) {}

  // Every widget is made as a child of `parent`: made elsewhere and moved in, it would be styled twice.
  QWidget* render(const Node& node, QWidget* parent) {
    Within inside(*this, parent);
    return std::visit([this](const auto& n) { return make(n); }, node.v);
  }

  // The colour of texts that name none, while a product card's content is made (its body text is muted).
  void setDefaultText(std::optional<ColorRole> role) { default_text_ = role; }

 private:
  // The parent of the widgets made while it lives.
  struct Within {
    Within(Renderer& r, QWidget* parent) : renderer(r), saved(std::exchange(r.parent_, parent)) {}
    ~Within() { renderer.parent_ = saved; }
    Renderer& renderer;
    QWidget* saved;
  };
  QWidget* inner(const Node& node) { return render(node, parent_); }

  QColor color_of(const NodeColor& c) const {
    if (const auto* argb = std::get_if<Argb>(&c)) return to_qcolor(*argb);
    const ColorScheme& s = theme_.colorScheme;
    switch (std::get<ColorRole>(c)) {
      case ColorRole::text: return to_qcolor(theme_.textTheme.bodyMedium.color.value_or(s.onSurface));
      case ColorRole::muted: return to_qcolor(s.onSurfaceVariant.value_or(s.onSurface));
      case ColorRole::error: return to_qcolor(s.error);
      case ColorRole::primary: return to_qcolor(s.primary);
      case ColorRole::red: return QColor(0xF4, 0x43, 0x36);
      case ColorRole::white: return QColor(Qt::white);
      case ColorRole::green: return QColor(0x4C, 0xAF, 0x50);
    }
    return QColor();
  }

  QColor text_color() const { return color_of(ColorRole::text); }


  QLabel* label(const QString& text, double size, int weight, QColor colour, bool selectable = false) {
    auto* l = new DialogLabel(text, parent_, colour, selectable);
    QFont f = l->font();
    f.setPixelSize(static_cast<int>(std::lround(size)));
    f.setWeight(static_cast<QFont::Weight>(weight));
    l->setFont(f);
    // Whether it wraps is decided once the card is complete (settle_wrapping).
    cache_.may_wrap.emplace_back(l);
    return l;
  }

  QPixmap icon(const std::string& symbol, int size, QColor colour) const {
    return look_.icon ? look_.icon(symbol, size, colour) : QPixmap();
  }

  QWidget* make(const TextNode& n) {
    const QColor colour = n.color ? color_of(*n.color) : default_text_ ? color_of(*default_text_) : text_color();
    QLabel* l = label(q(n.text), n.size, n.weight, colour, n.selectable);
    // Rich text (a text document per label) only where a link is to be clicked.
    const std::vector<TextRun> runs = n.links ? split_links(n.text) : std::vector<TextRun>{};
    const bool any_link = std::any_of(runs.begin(), runs.end(), [](const TextRun& r) { return r.link; });
    if (any_link) {
      QString html;
      for (const TextRun& run : runs) {
        const QString shown = q(run.text).toHtmlEscaped().replace(QStringLiteral("\n"), QStringLiteral("<br>"));
        html += run.link ? QStringLiteral("<a href=\"%1\">%2</a>").arg(q(run.url).toHtmlEscaped(), shown) : shown;
      }
      l->setTextFormat(Qt::RichText);
      l->setText(html);
      l->setWordWrap(true);
      auto open = look_.openUrl;
      QObject::connect(l, &QLabel::linkActivated, l, [open](const QString& url) {
        if (open) open(url.toStdString());
      });
      l->setTextInteractionFlags(Qt::TextBrowserInteraction);
    } else {
      l->setTextFormat(Qt::PlainText);
    }
    if (n.centered) l->setAlignment(Qt::AlignCenter);
    if (n.underline) {
      QFont f = l->font();
      f.setUnderline(true);
      l->setFont(f);
    }
    if (!n.tooltip.empty()) l->setToolTip(q(n.tooltip));
    if (n.max_lines == 1 && !any_link) {
      static_cast<DialogLabel*>(l)->elideToOneLine();
      cache_.may_wrap.pop_back();  // it never wraps
      return l;
    }
    if (n.max_lines > 0) l->setWordWrap(true);
    if (n.max_lines > 0) l->setMaximumHeight(l->fontMetrics().lineSpacing() * n.max_lines + 2);
    return l;
  }

  QWidget* make(const MessageNode& n) {
    auto* box = new QWidget(parent_);
    Within inside(*this, box);
    auto* row_layout = new QHBoxLayout(box);
    row_layout->setContentsMargins(0, 0, 0, n.product ? 0 : 12);
    const QColor colour = n.product ? (n.error ? to_qcolor(theme_.colorScheme.error) : to_qcolor(theme_.colorScheme.primary))
                                    : to_qcolor(msgbox_icon_color(n.type));
    if (!n.symbol.empty()) {
      auto* icon_label = n.product ? new IconBox(colour, parent_) : new QLabel(parent_);
      const int side = n.product ? 21 : 50;
      icon_label->setPixmap(icon(n.symbol, side, colour));
      icon_label->setFixedSize(n.product ? 40 : side, n.product ? 40 : side);
      icon_label->setAlignment(Qt::AlignCenter);
      row_layout->addWidget(icon_label, 0, Qt::AlignTop);
      row_layout->addSpacing(n.product ? 13 : 16);
    }
    // Layouts rather than widgets where nothing is drawn: every widget costs a style polish.
    auto* column_layout = new QVBoxLayout();
    column_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->addLayout(column_layout, 1);
    const QString title = n.product && n.title.empty() ? QStringLiteral("提示") : q(n.title);
    // Made selectable, the content is so as a whole: the title as much as the text.
    column_layout->addWidget(label(title, n.product ? 18 : 21, n.product ? 600 : 400, text_color(), n.selectable));
    column_layout->addSpacing(n.product ? 18 : 10);
    TextNode body;
    body.text = n.body;
    body.size = n.product ? 14 : 15;
    body.selectable = n.selectable;
    body.links = true;
    body.color = n.product ? std::optional<NodeColor>(ColorRole::muted) : std::nullopt;
    column_layout->addWidget(make(body));
    return box;
  }

  QWidget* make(const FlexNode& n) {
    auto* w = new QWidget(parent_);
    Within inside(*this, w);
    if (n.wrap) {
      auto* flow = new FlowLayout(w, static_cast<int>(n.spacing), static_cast<int>(n.run_spacing));
      for (const Node& child : n.children) flow->addWidget(inner(child));
      return w;
    }
    QBoxLayout* layout = n.axis == Axis::vertical ? static_cast<QBoxLayout*>(new QVBoxLayout(w))
                                                  : static_cast<QBoxLayout*>(new QHBoxLayout(w));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(static_cast<int>(n.spacing));
    for (const Node& child : n.children) {
      QWidget* c = inner(child);
      const auto* text = std::get_if<TextNode>(&child.v);
      const int stretch = text != nullptr && text->fill ? 1 : 0;
      if (n.centered) {
        layout->addWidget(c, stretch, n.axis == Axis::vertical ? Qt::AlignHCenter : Qt::AlignVCenter);
      } else {
        layout->addWidget(c, stretch);
      }
    }
    return w;
  }

  QWidget* make(const GapNode& n) {
    auto* w = new QWidget(parent_);
    w->setFixedSize(static_cast<int>(n.width), static_cast<int>(n.height));
    return w;
  }

  QWidget* make(const BoxNode& n) {
    auto* w = new QFrame(parent_);
    Within inside(*this, w);
    w->setObjectName(QStringLiteral("box"));
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(static_cast<int>(n.pad_left), static_cast<int>(n.pad_top), static_cast<int>(n.pad_right),
                               static_cast<int>(n.pad_bottom));
    for (const Node& child : n.child) layout->addWidget(inner(child));
    if (n.width) w->setFixedWidth(static_cast<int>(*n.width));
    if (n.height) w->setFixedHeight(static_cast<int>(*n.height));
    if (n.max_width) w->setMaximumWidth(static_cast<int>(*n.max_width));
    QString sheet;
    if (n.fill) sheet += QStringLiteral("background:%1;").arg(css(color_of(*n.fill)));
    if (n.border) sheet += QStringLiteral("border:1px solid %1;").arg(css(color_of(*n.border)));
    if (n.radius > 0) sheet += QStringLiteral("border-radius:%1px;").arg(n.radius);
    if (!sheet.isEmpty()) w->setStyleSheet(QStringLiteral("#box{%1}").arg(sheet));
    return w;
  }

  QWidget* make(const FieldNode& n) {
    auto* w = new QWidget(parent_);
    Within inside(*this, w);
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    if (!n.label.empty()) layout->addWidget(label(q(n.label), 12, 400, color_of(ColorRole::muted)));
    auto entry = bind_editor(n);
    auto* editor_row = new QWidget(parent_);
    {
      Within in_row(*this, editor_row);
      auto* row_layout = new QHBoxLayout(editor_row);
      row_layout->setContentsMargins(0, 0, 0, 0);
      if (!n.prefix_symbol.empty()) {
        auto* prefix = new QLabel(parent_);
        prefix->setPixmap(icon(n.prefix_symbol, 18, color_of(ColorRole::muted)));
        row_layout->addWidget(prefix);
      }
      row_layout->addWidget(entry->widget, 1);
      if (!n.suffix_text.empty()) row_layout->addWidget(label(q(n.suffix_text), 12, 400, QColor(Qt::gray)));
      if (n.on_toggle_visible) {
        auto* eye = new QToolButton(parent_);
        eye->setObjectName(QStringLiteral("toggleVisible"));
        eye->setIcon(QIcon(icon(n.visible ? "eye" : "eyeOff", 18, color_of(n.toggle_color.value_or(ColorRole::muted)))));
        eye->setAutoRaise(true);
        auto toggle = n.on_toggle_visible;
        QObject::connect(eye, &QToolButton::clicked, eye, [toggle] { toggle(); });
        row_layout->addWidget(eye);
      }
    }
    layout->addWidget(editor_row);
    if (auto* text = qobject_cast<QPlainTextEdit*>(entry->widget.data()); text != nullptr && n.max_length > 0) {
      // The count of a limited multi-line entry, kept up to date as it is typed (the dialog does not rebuild then).
      QLabel* counter = label(QString(), 12, 400, color_of(ColorRole::muted));
      counter->setObjectName(QStringLiteral("fieldCounter"));
      counter->setAlignment(Qt::AlignRight);
      const int max_length = n.max_length;
      auto count = [counter, text, max_length] {
        counter->setText(QStringLiteral("%1/%2").arg(text->toPlainText().size()).arg(max_length));
      };
      count();
      QObject::connect(text, &QPlainTextEdit::textChanged, counter, count);
      layout->addWidget(counter);
    }
    if (!n.helper.empty()) layout->addWidget(label(q(n.helper), 12, 400, color_of(ColorRole::muted)));
    if (!n.error.empty()) {
      QLabel* error = label(q(n.error), 12, 400, color_of(ColorRole::error), true);
      error->setObjectName(QStringLiteral("fieldError"));
      layout->addWidget(error);
    }
    return w;
  }

  std::shared_ptr<DialogLayer::Cache::Editor> bind_editor(const FieldNode& n) {
    auto& slot = cache_.editors[n.controller.get()];
    if (!slot || !slot->widget) {
      slot = std::make_shared<DialogLayer::Cache::Editor>();
      std::weak_ptr<DialogLayer::Cache::Editor> weak = slot;
      std::shared_ptr<TextController> controller = n.controller;
      if (n.kind == FieldKind::multi_line) {
        auto* edit = new QPlainTextEdit();
        edit->setPlainText(q(controller->text()));
        QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [weak, controller, edit] {
          auto e = weak.lock();
          if (!e || e->updating) return;
          if (e->max_length > 0 && edit->toPlainText().size() > e->max_length) {
            // What was typed or pasted beyond the limit is refused, as a single-line entry refuses it.
            e->updating = true;
            limit_plain_text(*edit, e->max_length);
            e->updating = false;
          }
          const QString text = edit->toPlainText();
          TextEditingValue next;
          next.text = text.toStdString();
          next.selection_base = next.selection_extent = utf8_prefix_bytes(text, edit->textCursor().position()).size();
          e->updating = true;
          controller->setValue(std::move(next));
          e->updating = false;
        });
        std::weak_ptr<TextController> weak_controller = controller;  // the controller owns this listener
        slot->subscription = controller->listen([weak, weak_controller, edit] {
          auto e = weak.lock();
          auto source = weak_controller.lock();
          if (!e || !source || e->updating) return;
          e->updating = true;
          edit->setPlainText(q(source->text()));
          QTextCursor cursor = edit->textCursor();
          cursor.setPosition(utf16_pos_of(source->text(), source->value().selection_extent));
          edit->setTextCursor(cursor);
          e->updating = false;
        });
        slot->widget = edit;
      } else {
        auto* edit = new QLineEdit();
        edit->setText(q(controller->text()));
        QObject::connect(edit, &QLineEdit::textEdited, edit, [weak, controller, edit](const QString& text) {
          auto e = weak.lock();
          if (!e || e->updating) return;
          TextEditingValue next;
          next.text = text.toStdString();
          next.selection_base = next.selection_extent = utf8_prefix_bytes(text, edit->cursorPosition()).size();
          if (e->formatter) next = e->formatter(controller->value(), next);
          e->updating = true;
          controller->setValue(next);
          if (edit->text() != q(next.text)) {
            edit->setText(q(next.text));
            edit->setCursorPosition(utf16_pos_of(next.text, next.selection_extent));
          }
          e->updating = false;
        });
        std::weak_ptr<TextController> weak_controller = controller;  // the controller owns this listener
        slot->subscription = controller->listen([weak, weak_controller, edit] {
          auto e = weak.lock();
          auto source = weak_controller.lock();
          if (!e || !source || e->updating) return;
          e->updating = true;
          edit->setText(q(source->text()));
          edit->setCursorPosition(utf16_pos_of(source->text(), source->value().selection_extent));
          e->updating = false;
        });
        slot->widget = edit;
      }
    }
    slot->formatter = n.formatter;
    slot->on_key = n.on_key;
    slot->max_length = n.max_length;
    if (auto* line = qobject_cast<QLineEdit*>(slot->widget.data())) {
      line->setEchoMode(n.obscured ? QLineEdit::Password : QLineEdit::Normal);
      line->setPlaceholderText(q(n.hint));
      line->setMaxLength(n.max_length > 0 ? n.max_length : 32767);
      line->setEnabled(n.enabled);
      line->setAccessibleName(q(n.label));
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(slot->widget.data())) {
      text->setPlaceholderText(q(n.hint));
      text->setEnabled(n.enabled);
      text->setMinimumHeight(text->fontMetrics().lineSpacing() * std::max(1, n.min_lines) + 12);
      text->setAccessibleName(q(n.label));
    }
    if (n.on_key) cache_.key_handlers[slot->widget.data()] = n.on_key;
    if (n.autofocus && !cache_.first_autofocus) cache_.first_autofocus = slot->widget;
    return slot;
  }

  QWidget* make(const CheckboxNode& n) {
    auto* box = new QCheckBox(q(n.label), parent_);
    box->setTristate(!n.value.has_value());
    box->setCheckState(!n.value ? Qt::PartiallyChecked : (*n.value ? Qt::Checked : Qt::Unchecked));
    box->setEnabled(static_cast<bool>(n.on_changed));
    auto changed = n.on_changed;
    QObject::connect(box, &QCheckBox::clicked, box, [changed](bool checked) {
      if (changed) changed(checked);
    });
    return box;
  }

  QWidget* make(const RadioNode& n) {
    auto* w = new QWidget(parent_);
    Within inside(*this, w);
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* radio = new QRadioButton(q(n.label), parent_);
    radio->setAutoExclusive(false);
    radio->setChecked(n.selected);
    auto selected = n.on_selected;
    QObject::connect(radio, &QRadioButton::clicked, radio, [selected] {
      if (selected) selected();
    });
    layout->addWidget(radio);
    if (!n.note.empty()) layout->addWidget(label(q(n.note), 12, 400, color_of(ColorRole::muted)));
    return w;
  }

  QWidget* make(const ChipNode& n) {
    auto* chip = new QPushButton(q(n.label), parent_);
    chip->setObjectName(QStringLiteral("chip"));
    // The colours are rules of the card's sheet, chosen by this property (one sheet for the whole card).
    const char* kind = "plain";
    if (n.background && *n.background == kRuleChipPass) kind = "pass";
    if (n.background && *n.background == kRuleChipFail) kind = "fail";
    if (n.chosen) kind = "chosen";
    chip->setProperty("chip", QString::fromLatin1(kind));
    auto tap = n.on_tap;
    QObject::connect(chip, &QPushButton::clicked, chip, [tap] {
      if (tap) tap();
    });
    return chip;
  }

  QWidget* make(const DropdownNode& n) {
    auto* combo = new QComboBox(parent_);
    combo->setEditable(static_cast<bool>(n.filter));
    int current = 0;
    for (std::size_t i = 0; i < n.entries.size(); ++i) {
      combo->addItem(q(n.entries[i].first), q(n.entries[i].second));
      if (n.entries[i].second == n.selected) current = static_cast<int>(i);
    }
    combo->setCurrentIndex(current);
    if (n.filter) {
      auto filter = n.filter;
      QObject::connect(combo, &QComboBox::editTextChanged, combo, [filter](const QString& text) {
        if (filter->text() != text.toStdString()) filter->setText(text.toStdString());
      });
      if (combo->lineEdit() != nullptr) combo->lineEdit()->setText(combo->currentText());
    }
    auto changed = n.on_changed;
    QObject::connect(combo, &QComboBox::activated, combo, [changed, combo](int index) {
      if (changed) changed(combo->itemData(index).toString().toStdString());
    });
    return combo;
  }

  QWidget* make(const ProgressNode& n) {
    auto* bar = new QProgressBar(parent_);
    bar->setTextVisible(false);
    if (n.value) {
      bar->setRange(0, 1000);
      bar->setValue(static_cast<int>(std::lround(std::clamp(*n.value, 0.0, 1.0) * 1000)));
    } else {
      bar->setRange(0, 0);
    }
    if (n.circular) {
      bar->setFixedSize(24, 24);
    } else {
      bar->setFixedHeight(static_cast<int>(n.height));
    }
    if (n.track || n.bar || n.radius > 0) {
      const QString radius = QStringLiteral("border-radius:%1px;").arg(n.radius);
      QString sheet = QStringLiteral("QProgressBar{border:none;%1%2}").arg(
          radius, n.track ? QStringLiteral("background:%1;").arg(css(to_qcolor(*n.track))) : QString());
      sheet += QStringLiteral("QProgressBar::chunk{%1%2}").arg(
          radius, n.bar ? QStringLiteral("background:%1;").arg(css(to_qcolor(*n.bar))) : QString());
      bar->setStyleSheet(sheet);
    }
    return bar;
  }

  QWidget* make(const MatrixImageNode& n) {
    auto* l = new QLabel(parent_);
    l->setObjectName(QStringLiteral("qrCode"));
    const int quiet = 2;
    const int cells = n.size + 2 * quiet;
    const int side = static_cast<int>(n.width);
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    const double cell = static_cast<double>(side) / cells;
    for (int y = 0; y < n.size; ++y) {
      for (int x = 0; x < n.size; ++x) {
        if (!n.modules[static_cast<std::size_t>(y * n.size + x)]) continue;
        painter.fillRect(QRectF((x + quiet) * cell, (y + quiet) * cell, cell, cell), Qt::black);
      }
    }
    painter.end();
    l->setPixmap(QPixmap::fromImage(image));
    l->setFixedSize(side, static_cast<int>(n.height));
    return l;
  }

  QWidget* make(const SliderNode& n) {
    auto* w = new QWidget(parent_);
    Within inside(*this, w);
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* head = new QHBoxLayout();
    head->addWidget(label(q(n.label), 14, 500, text_color()), 1);
    head->addWidget(label(q(n.value_text), 14, 400, color_of(ColorRole::muted)));
    layout->addLayout(head);
    auto* slider = new QSlider(Qt::Horizontal, parent_);
    const int steps = n.divisions > 0 ? n.divisions : 1000;
    slider->setRange(0, steps);
    slider->setValue(static_cast<int>(std::lround((n.value - n.min) / (n.max - n.min) * steps)));
    slider->setEnabled(static_cast<bool>(n.on_changed));
    auto changed = n.on_changed;
    const double min = n.min, max = n.max;
    QObject::connect(slider, &QSlider::valueChanged, slider, [changed, min, max, steps](int v) {
      if (changed) changed(min + (max - min) * v / steps);
    });
    layout->addWidget(slider);
    if (!n.start_label.empty() || !n.end_label.empty()) {
      auto* ends = new QHBoxLayout();
      ends->addWidget(label(q(n.start_label), 12, 400, color_of(ColorRole::muted)));
      ends->addStretch(1);
      ends->addWidget(label(q(n.end_label), 12, 400, color_of(ColorRole::muted)));
      layout->addLayout(ends);
    }
    return w;
  }

  QWidget* make(const IconNode& n) {
    auto* l = new QLabel(parent_);
    l->setPixmap(icon(n.symbol, static_cast<int>(n.size), n.color ? color_of(*n.color) : color_of(ColorRole::muted)));
    l->setFixedSize(static_cast<int>(n.size), static_cast<int>(n.size));
    return l;
  }

  QWidget* make(const TableNode& n) {
    auto* w = new QWidget(parent_);
    Within inside(*this, w);
    auto* grid = new QGridLayout(w);
    grid->setHorizontalSpacing(16);
    for (std::size_t c = 0; c < n.header.size(); ++c) grid->addWidget(inner(n.header[c]), 0, static_cast<int>(c));
    for (std::size_t r = 0; r < n.rows.size(); ++r) {
      for (std::size_t c = 0; c < n.rows[r].size(); ++c) {
        grid->addWidget(inner(n.rows[r][c]), static_cast<int>(r + 1), static_cast<int>(c));
      }
    }
    return w;
  }

  QWidget* make(const ButtonNode& n) {
    auto* button = new QPushButton(q(n.label), parent_);
    button->setObjectName(n.outline ? QStringLiteral("outlineButton") : QStringLiteral("filledButton"));
    if (n.text_style) button->setFlat(true);
    if (!n.symbol.empty()) {
      const QColor colour = n.outline || n.text_style ? to_qcolor(theme_.colorScheme.primary) : QColor(Qt::white);
      button->setIcon(QIcon(icon(n.symbol, 16, colour)));
    }
    if (!n.tooltip.empty()) button->setToolTip(q(n.tooltip));
    button->setEnabled(static_cast<bool>(n.on_pressed));
    if (n.background) {
      button->setStyleSheet(QStringLiteral("#filledButton{background:%1;color:white;border-radius:8px;padding:6px 16px;}")
                                .arg(css(to_qcolor(*n.background))));
    }
    auto pressed = n.on_pressed;
    QObject::connect(button, &QPushButton::clicked, button, [pressed] {
      if (pressed) pressed();
    });
    return button;
  }

  const ThemeData& theme_;
  const QtOverlay::Look& look_;
  DialogLayer::Cache& cache_;
  QWidget* parent_ = nullptr;
  std::optional<ColorRole> default_text_;
};

int dialog_key(int qt_key) {
  switch (qt_key) {
    case Qt::Key_Escape: return kKeyEscape;
    case Qt::Key_Return: return kKeyEnter;
    case Qt::Key_Enter: return kKeyKeypadEnter;
    case Qt::Key_Tab: return kKeyTab;
    default: return 0;
  }
}

void install_filter(QObject* root, QObject* filter) {
  root->installEventFilter(filter);
  for (QObject* child : root->children()) install_filter(child, filter);
}

}  // namespace

QtOverlay::QtOverlay(QWidget* host, Look look) : QWidget(host), host_(host), look_(std::move(look)) {
  setObjectName(QStringLiteral("dialogOverlay"));
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  setAttribute(Qt::WA_NoSystemBackground, true);
  host->installEventFilter(this);
  relayout();
  show();
}

QtOverlay::~QtOverlay() {
  if (host_) host_->removeEventFilter(this);
}

bool QtOverlay::dark() const { return look_.theme && look_.theme().colorScheme.brightness == Brightness::dark; }

void QtOverlay::relayout() {
  if (host_) setGeometry(host_->rect());
  for (auto& [entry, layer] : layers_) layer->setGeometry(rect());
  if (toast_area_ != nullptr) toast_area_->setGeometry(rect());
  raise();
}

bool QtOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_ && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded)) relayout();
  return QWidget::eventFilter(watched, event);
}

void QtOverlay::insert(DialogEntry& entry) {
  DialogLayer* layer = spare_.data();
  spare_ = nullptr;
  if (layer != nullptr) {
    layer->attach(entry);
  } else {
    layer = new DialogLayer(*this, entry);
  }
  layers_[&entry] = layer;
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
  layer->setGeometry(rect());
  layer->show();
  layer->raise();
  if (toast_area_ != nullptr) toast_area_->raise();
  raise();
}

void QtOverlay::remove(DialogEntry& entry) {
  auto it = layers_.find(&entry);
  if (it == layers_.end()) return;
  DialogLayer* layer = it->second;
  layers_.erase(it);
  layer->hide();
  layer->release();
  if (spare_ == nullptr) {
    spare_ = layer;
  } else {
    layer->deleteLater();  // its widgets may be running the press that closed it
  }
  if (layers_.empty()) setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void QtOverlay::rebuild(DialogEntry& entry) {
  if (DialogLayer* layer = layerOf(entry)) layer->render();
}

DialogLayer* QtOverlay::layerOf(const DialogEntry& entry) const {
  auto it = layers_.find(&entry);
  return it == layers_.end() ? nullptr : it->second;
}

void QtOverlay::showToasts(ToastLayer& layer) {
  toast_area_ = new QWidget(this);
  toast_area_->setObjectName(QStringLiteral("toasts"));
  toast_area_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  toast_area_->setGeometry(rect());
  toast_area_->show();
  toast_subscription_ = layer.toasts().listen([this](const std::vector<Toast>& toasts) { update_toasts(toasts); });
}

void QtOverlay::update_toasts(const std::vector<Toast>& toasts) {
  for (QWidget* child : toast_area_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    child->hide();
    child->deleteLater();
  }
  const ThemeData* theme = look_.theme ? &look_.theme() : nullptr;
  const ColorThemeExtension ext = theme && theme->colorExtension ? *theme->colorExtension
                                                                 : (dark() ? ColorThemeExtension::dark() : ColorThemeExtension::light());
  int stacked = 0;
  for (auto it = toasts.rbegin(); it != toasts.rend(); ++it) {
    auto* l = new QLabel(toast_area_);
    l->setTextFormat(Qt::PlainText);  // a toast may carry a server's or a peer's text
    l->setText(q(it->text));
    l->setObjectName(QStringLiteral("toast"));
    l->setAlignment(Qt::AlignCenter);  // a toast of two lines (a copied fingerprint) centres each
    QFont f = l->font();
    f.setPixelSize(18);
    f.setWeight(QFont::Light);
    l->setFont(f);
    const QColor bg = it->error ? QColor(0xE5, 0x39, 0x35) : to_qcolor(ext.toastBackground);
    const QColor fg = it->error ? QColor(Qt::white) : to_qcolor(ext.toastText);
    l->setStyleSheet(QStringLiteral("#toast{background:%1;color:%2;border-radius:20px;padding:5px 20px;}").arg(css(bg), css(fg)));
    l->adjustSize();
    // The alignment places the box inside the window: -1 puts its left (top) edge on the window's, 1 its right
    // (bottom) edge on the window's, so a toast at 1 is whole and not cut in half. Later toasts stack above.
    const double left = (it->align_x + 1) / 2 * (width() - l->width());
    const double top = (it->align_y + 1) / 2 * (height() - l->height()) - stacked * (l->height() + 6);
    l->move(static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top)));
    l->show();
    ++stacked;
  }
  toast_area_->raise();
}

DialogLayer::DialogLayer(QtOverlay& overlay, DialogEntry& entry)
    : QWidget(&overlay), overlay_(overlay), entry_(&entry), cache_(std::make_unique<Cache>()) {
  setObjectName(QString::fromStdString("dialog:" + entry.tag()));
  setFocusPolicy(Qt::StrongFocus);
  // An obscured field shows each character as "•" (Qt's styles draw "●"). The rule sits on the layer: a line edit
  // under the window's style sheet ignores the same rule set on itself.
  setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
  // The layer holds the focus while no field of the dialog asks for it (a message box): its keys follow the
  // dialog's rules too.
  installEventFilter(this);
  render();
}

DialogLayer::~DialogLayer() = default;

void DialogLayer::attach(DialogEntry& entry) {
  entry_ = &entry;
  setObjectName(QString::fromStdString("dialog:" + entry.tag()));
  render();
}

void DialogLayer::release() {
  entry_ = nullptr;
  if (card_ != nullptr) {
    card_->hide();
    // The card's widgets may be running the press that closed the dialog, and its editors' bindings live as long.
    std::shared_ptr<Cache> old(std::move(cache_));
    QObject::connect(card_, &QObject::destroyed, card_, [old] {});
    card_->deleteLater();
    card_ = nullptr;
  }
  cache_ = std::make_unique<Cache>();
}

void DialogLayer::render() {
  const ThemeData fallback = overlay_.dark() ? ThemeData{} : ThemeData{};
  const ThemeData& theme = overlay_.look().theme ? overlay_.look().theme() : fallback;
  const bool product = overlay_.look().product && overlay_.look().product();
  if (entry_ == nullptr) return;
  const CustomAlertDialog& body = entry_->body();
  const DialogFrame frame = frame_of(body, product);

  QWidget* focused = QApplication::focusWidget();
  const bool had_focus = focused != nullptr && card_ != nullptr && card_->isAncestorOf(focused);
  // Editors that the new build takes over are moved out before the old card goes.
  for (auto& [controller, editor] : cache_->editors) {
    if (editor->widget) editor->widget->setParent(nullptr);
  }
  if (card_ != nullptr) {
    card_->hide();
    card_->deleteLater();
  }
  cache_->key_handlers.clear();
  cache_->first_autofocus = nullptr;
  cache_->may_wrap.clear();

  const QColor background = to_qcolor(theme.dialogBackgroundColor ? theme.dialogBackgroundColor : theme.colorScheme.surface);
  card_ = new CardFrame(this, background, to_qcolor(with_opacity(theme.colorScheme.onSurface, 8)), frame.radius);
  frame_radius_ = frame.radius;
  card_->setObjectName(QStringLiteral("dialogCard"));
  card_->setPalette(to_palette(theme));
  auto* layout = new QVBoxLayout(card_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  Renderer renderer(theme, overlay_.look(), *cache_);
  auto padded = [](QWidget* inner, const Insets& p) {
    auto* l = new QVBoxLayout();
    l->setContentsMargins(static_cast<int>(p.left), static_cast<int>(p.top), static_cast<int>(p.right),
                          static_cast<int>(p.bottom));
    l->addWidget(inner);
    return l;
  };
  if (body.title) {
    QWidget* title = renderer.render(*body.title, card_);
    // The frame's title style: its weight always, its size unless the title's text has a size of its own (a text
    // of the default size takes the frame's; msgBoxCommon's 21 stays).
    const int default_size = static_cast<int>(std::lround(TextNode{}.size));
    auto title_style = [&](QLabel* l) {
      QFont f = l->font();
      if (f.pixelSize() == default_size) f.setPixelSize(static_cast<int>(frame.title_size));
      f.setWeight(static_cast<QFont::Weight>(frame.title_weight));
      l->setFont(f);
    };
    for (QLabel* l : title->findChildren<QLabel*>()) title_style(l);
    if (auto* l = qobject_cast<QLabel*>(title)) title_style(l);
    layout->addLayout(padded(title, frame.title_padding));
  }
  if (frame.product) renderer.setDefaultText(ColorRole::muted);
  QWidget* content = renderer.render(body.content, card_);
  renderer.setDefaultText(std::nullopt);
  content->setMinimumWidth(static_cast<int>(frame.min_content_width));
  content->setMaximumWidth(static_cast<int>(frame.content_width));
  Insets content_padding = frame.content_padding;
  if (!body.title && !frame.product) content_padding.top = 24;
  // The product frame lays every content out at its box's width (a message narrowed to its own); the upstream one
  // lets the content take what it needs up to that width.
  fixed_content_ = frame.product ? content : nullptr;
  fixed_width_ = static_cast<int>(std::max(frame.content_width, frame.min_content_width));
  fixed_sides_ = static_cast<int>(content_padding.left + content_padding.right);
  layout->addLayout(padded(content, content_padding));
  if (body.actions && !body.actions->empty()) {
    auto* row_layout = new QHBoxLayout();
    row_layout->setContentsMargins(static_cast<int>(frame.actions_padding.left), static_cast<int>(frame.actions_padding.top),
                                   static_cast<int>(frame.actions_padding.right),
                                   static_cast<int>(frame.actions_padding.bottom));
    row_layout->setSpacing(static_cast<int>(frame.action_gap));
    row_layout->addStretch(1);
    for (const Node& action : *body.actions) row_layout->addWidget(renderer.render(action, card_));
    layout->addLayout(row_layout);
  }
  install_filter(card_, this);
  settle_wrapping(cache_->may_wrap, false);
  place_card();
  card_->show();
  // The focus goes to the first field that asks for it, else to the dialog, on the next turn.
  QPointer<QWidget> target = cache_->first_autofocus ? cache_->first_autofocus.data() : static_cast<QWidget*>(this);
  QPointer<DialogLayer> self(this);
  if (had_focus && focused != nullptr && cache_->editors.size() > 0) {
    for (auto& [controller, editor] : cache_->editors) {
      if (editor->widget == focused) target = editor->widget;
    }
  }
  QTimer::singleShot(0, this, [self, target] {
    if (!self) return;
    if (target && !target->hasFocus()) target->setFocus(Qt::OtherFocusReason);
  });
}

void DialogLayer::place_card() {
  if (card_ == nullptr) return;
  if (fixed_content_) {
    // The overlay's width: a layer made for this dialog is given its size only after its first build.
    const int room = parentWidget() != nullptr ? parentWidget()->width() : width();
    fixed_content_->setFixedWidth(std::min(fixed_width_, std::max(0, room - 48 - fixed_sides_)));
  }
  QSize hint = card_->sizeHint();
  if (hint.width() > width() - 48) {
    // Too narrow for the card as it is: every text may wrap now.
    settle_wrapping(cache_->may_wrap, true);
    hint = card_->sizeHint();
  }
  const int w = std::min(hint.width(), std::max(0, width() - 48));
  const int h = std::min(hint.height(), std::max(0, height() - 56));
  card_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

void DialogLayer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place_card();
}

void DialogLayer::paintEvent(QPaintEvent* event) {
  // One translucent fill of what needs painting; nothing else is drawn by the layer itself.
  // The inside of the card (all but its rounded corners) covers the mask: it is left out.
  QRegion area(event->rect());
  if (card_ != nullptr && card_->isVisible()) {
    const QRect c = card_->geometry();
    const int r = static_cast<int>(std::ceil(frame_radius_));
    area -= QRegion(c.adjusted(0, r, 0, -r)) + QRegion(c.adjusted(r, 0, -r, 0));
  }
  QPainter painter(this);
  const QColor mask = overlay_.dark() ? QColor(0, 0, 0, 0x73) : QColor(0, 0, 0, 0x1F);
  for (const QRect& part : area) fill_in_bands(painter, part, mask);
}

// The layer shows no focus of its own: taking or losing the focus must not repaint the whole window.
void DialogLayer::focusInEvent(QFocusEvent*) {}
void DialogLayer::focusOutEvent(QFocusEvent*) {}

void DialogLayer::mousePressEvent(QMouseEvent* event) { event->accept(); }

void DialogLayer::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (entry_ == nullptr) return;
  if (card_ != nullptr && card_->geometry().contains(event->position().toPoint())) entry_->pointer_up_inside();
  entry_->pointer_up_on_mask();
}

bool DialogLayer::eventFilter(QObject* watched, QEvent* event) {
  if (entry_ == nullptr) return QWidget::eventFilter(watched, event);
  if (event->type() == QEvent::MouseButtonRelease) {
    // The layer's own releases are the mask's (mouseReleaseEvent).
    if (watched != this) entry_->pointer_up_inside();
    return QWidget::eventFilter(watched, event);
  }
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  const bool down = event->type() == QEvent::KeyPress;
  auto handler = cache_->key_handlers.find(watched);
  if (handler != cache_->key_handlers.end() && handler->second && handler->second(key->key(), down)) return true;
  const int mapped = dialog_key(key->key());
  if (mapped == 0) return QWidget::eventFilter(watched, event);
  // A multi-line editor takes Enter itself when the dialog has no submit.
  if ((mapped == kKeyEnter || mapped == kKeyKeypadEnter) && qobject_cast<QPlainTextEdit*>(watched) != nullptr &&
      !entry_->body().onSubmit) {
    return QWidget::eventFilter(watched, event);
  }
  const bool consumed = entry_->key_event(mapped, down);
  if (consumed && mapped == kKeyTab && down) {
    QWidget* from = QApplication::focusWidget();
    for (QWidget* next = from ? from->nextInFocusChain() : nullptr; next != nullptr && next != from;
         next = next->nextInFocusChain()) {
      if (card_->isAncestorOf(next) && next->isVisible() && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus)) {
        next->setFocus(Qt::TabFocusReason);
        break;
      }
    }
  }
  return consumed;
}

}  // namespace velmora::ui::common::views

#include "dialog_renderer.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "dialog_card_widgets.hpp"
#include "dialog_qt_forms.hpp"
#include "dialog_text_edit.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/validation_rules.hpp"
#include "velmora/ui/common/velmora_message_layout.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"

namespace velmora::ui::common::views::detail {

namespace {

constexpr Argb kRuleChipPass = kRulePassBackground;
constexpr Argb kRuleChipFail = kRuleFailBackground;

}  // namespace

QWidget* Renderer::render(const Node& node, QWidget* parent) {
  Within inside(*this, parent);
  return std::visit([this](const auto& n) { return make(n); }, node.v);
}

QColor Renderer::color_of(const NodeColor& c) const {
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
    case ColorRole::confirmed: return to_qcolor(velmoraWaitingGreen(theme_.colorScheme.brightness));
  }
  return QColor();
}

QLabel* Renderer::label(const QString& text, double size, int weight, QColor colour, bool selectable) {
  auto* l = new DialogLabel(text, parent_, colour, selectable);
  QFont f = l->font();
  f.setPixelSize(static_cast<int>(std::lround(size)));
  f.setWeight(static_cast<QFont::Weight>(weight));
  l->setFont(f);
  // Whether it wraps is decided once the card is complete (settle_wrapping).
  cache_.may_wrap.emplace_back(l);
  return l;
}

QPixmap Renderer::icon(const std::string& symbol, int size, QColor colour) const {
  return look_.icon ? look_.icon(symbol, size, colour) : QPixmap();
}

QWidget* Renderer::make(const TextNode& n) {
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

QWidget* Renderer::make(const MessageNode& n) {
  if (n.product) return make_product(n);
  auto* box = new QWidget(parent_);
  Within inside(*this, box);
  auto* row_layout = new QHBoxLayout(box);
  row_layout->setContentsMargins(0, 0, 0, 12);
  const QColor colour = to_qcolor(msgbox_icon_color(n.type));
  if (!n.symbol.empty()) {
    auto* icon_label = new QLabel(parent_);
    const int side = 50;
    icon_label->setPixmap(icon(n.symbol, side, colour));
    icon_label->setFixedSize(side, side);
    icon_label->setAlignment(Qt::AlignCenter);
    row_layout->addWidget(icon_label, 0, Qt::AlignTop);
    row_layout->addSpacing(16);
  }
  // Layouts rather than widgets where nothing is drawn: every widget costs a style polish.
  auto* column_layout = new QVBoxLayout();
  column_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->addLayout(column_layout, 1);
  // Made selectable, the content is so as a whole: the title as much as the text.
  column_layout->addWidget(label(q(n.title), 21, 400, text_color(), n.selectable));
  column_layout->addSpacing(10);
  TextNode body;
  body.text = n.body;
  body.size = 15;
  body.selectable = n.selectable;
  body.links = true;
  column_layout->addWidget(make(body));
  return box;
}

QWidget* Renderer::make_product(const MessageNode& n) {
  const VelmoraMessageLook look = velmoraMessageLook(n, compact_, reduceMotion());
  auto* box = new QWidget(parent_);
  box->setObjectName(look.compact ? QStringLiteral("velmoraMessageCompact") : QStringLiteral("velmoraMessage"));
  Within inside(*this, box);
  const QColor colour = look.error_accent ? to_qcolor(theme_.colorScheme.error) : to_qcolor(theme_.colorScheme.primary);
  auto* square = new IconBox(colour, parent_);
  square->setObjectName(QStringLiteral("velmoraMessageIcon"));
  square->setFixedSize(look.square, look.square);
  square->setAlignment(Qt::AlignCenter);
  square->setProperty("velmoraSymbol", q(look.symbol));
  if (look.spinner) {
    auto* layout = new QVBoxLayout(square);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(square);
    spinner->setObjectName(QStringLiteral("velmoraSpinner"));
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(19, 19);
    layout->addWidget(spinner, 0, Qt::AlignCenter);
  } else if (!look.symbol.empty()) {
    square->setPixmap(icon(look.symbol, look.icon_size, colour));
  }
  auto* title = label(q(look.title), look.title_size, 600, text_color(), n.selectable);
  title->setObjectName(QStringLiteral("velmoraMessageTitle"));
  TextNode body_node;
  body_node.text = n.body;
  body_node.size = 14;
  body_node.selectable = n.selectable;
  body_node.links = true;
  body_node.color = ColorRole::muted;
  QWidget* body = make(body_node);
  body->setObjectName(QStringLiteral("velmoraMessageBody"));
  body->setProperty("velmoraLineHeight", look.body_line_height);
  if (look.compact) {
    // The square beside the title and the body, both aligned to its top.
    auto* row_layout = new QHBoxLayout(box);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(12);
    row_layout->addWidget(square, 0, Qt::AlignTop);
    auto* column_layout = new QVBoxLayout();
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(6);
    column_layout->addWidget(title);
    column_layout->addWidget(body);
    row_layout->addLayout(column_layout, 1);
    return box;
  }
  // Regular: the square and the title in a row, the body under that row.
  auto* column_layout = new QVBoxLayout(box);
  column_layout->setContentsMargins(0, 0, 0, 0);
  column_layout->setSpacing(14);
  auto* row_layout = new QHBoxLayout();
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(13);
  row_layout->addWidget(square, 0, Qt::AlignVCenter);
  row_layout->addWidget(title, 1, Qt::AlignVCenter);
  column_layout->addLayout(row_layout);
  column_layout->addWidget(body);
  return box;
}

QWidget* Renderer::make(const FlexNode& n) {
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
    const auto* box = std::get_if<BoxNode>(&child.v);
    const int stretch = (text != nullptr && text->fill) || (box != nullptr && box->fill_row) ? 1 : 0;
    if (n.centered) {
      layout->addWidget(c, stretch, n.axis == Axis::vertical ? Qt::AlignHCenter : Qt::AlignVCenter);
    } else {
      layout->addWidget(c, stretch);
    }
  }
  return w;
}

QWidget* Renderer::make(const GapNode& n) {
  auto* w = new QWidget(parent_);
  w->setFixedSize(static_cast<int>(n.width), static_cast<int>(n.height));
  return w;
}

QWidget* Renderer::make(const BoxNode& n) {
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

QWidget* Renderer::make(const FieldNode& n) {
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

std::shared_ptr<DialogLayer::Cache::Editor> Renderer::bind_editor(const FieldNode& n) {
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

QWidget* Renderer::make(const CheckboxNode& n) {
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

QWidget* Renderer::make(const RadioNode& n) {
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

QWidget* Renderer::make(const ChipNode& n) {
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

QWidget* Renderer::make(const DropdownNode& n) {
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

QWidget* Renderer::make(const ProgressNode& n) {
  auto* bar = new QProgressBar(parent_);
  bar->setTextVisible(false);
  if (!n.accessible_label.empty()) bar->setAccessibleName(q(n.accessible_label));
  if (n.value) {
    bar->setRange(0, 1000);
    bar->setValue(static_cast<int>(std::lround(std::clamp(*n.value, 0.0, 1.0) * 1000)));
  } else if (reduceMotion()) {
    bar->setRange(0, 1);  // a still, faint line
    bar->setValue(0);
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

QWidget* Renderer::make(const MatrixImageNode& n) {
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

QWidget* Renderer::make(const SliderNode& n) {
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

QWidget* Renderer::make(const IconNode& n) {
  auto* l = new QLabel(parent_);
  l->setPixmap(icon(n.symbol, static_cast<int>(n.size), n.color ? color_of(*n.color) : color_of(ColorRole::muted)));
  l->setFixedSize(static_cast<int>(n.size), static_cast<int>(n.size));
  return l;
}

QWidget* Renderer::make(const TableNode& n) {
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

QWidget* Renderer::make(const ButtonNode& n) {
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

}  // namespace velmora::ui::common::views::detail

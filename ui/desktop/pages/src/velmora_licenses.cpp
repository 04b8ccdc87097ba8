// The licences page: the table and its rules, then the page (header, list column, detail panel).
#include "velmora/ui/desktop/pages/velmora_licenses.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>

namespace velmora::ui::desktop::pages {
namespace {

using platform::ui_engine::LicenseEntry;

// Works byte by byte, so it suits single-byte letters ("Qt" becomes "qt"). The lambda takes
// unsigned char because tolower is undefined for negative values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// fromRgba keeps the alpha byte, which the plain QColor constructor for a QRgb would drop.
QColor colour(common::Argb argb) { return QColor::fromRgba(argb); }

// Plain text format shows angle brackets in licence texts literally instead of reading them as
// markup. The weight is a number on Qt's scale, such as 400 for normal and 700 for bold.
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

}  // namespace

// Files a copy of each entry under every package it names: an entry for packages a and b appears
// in both lists. An entry that names no package is left out.
LicenseTable build_license_table(const LicenseRegistry& registry) {
  LicenseTable table;
  for (const LicenseEntry& entry : registry) {
    for (const std::string& package : entry.packages) table[package].push_back(entry);
  }
  return table;
}

// Matches the query anywhere in the name without regard to case, and an empty query matches all
// names. The stable sort leaves names that differ only in case in table order.
std::vector<std::string> filter_license_packages(const LicenseTable& table, const std::string& query) {
  const std::string needle = lower(query);
  std::vector<std::string> names;
  for (const auto& [name, entries] : table) {
    if (lower(name).find(needle) != std::string::npos) names.push_back(name);
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  return names;
}

// An explicit choice wins, even one the table lacks, so callers must check for it. Without a
// choice, a wide page falls back to the first name in list order and a narrow page shows none. The
// typed query plays no part, so the default detail stays put while the list is filtered.
std::optional<std::string> shown_license_package(const LicenseTable& table, const std::optional<std::string>& selected,
                                                 bool wide) {
  if (selected) return selected;
  if (!wide || table.empty()) return std::nullopt;
  const std::vector<std::string> all = filter_license_packages(table, "");
  return all.front();
}

// Uses the same condition as back(), so the label names the place the button leads to.
std::string licenses_back_label(bool wide, bool selected) { return !wide && selected ? "组件列表" : "开源与许可"; }

// Level 1 gives 16 pixels, level 3 gives 48, and level 4 or deeper stays at 64. Level 0 and the
// centred level -1 give none.
int license_paragraph_indent(int level) { return level >= 1 ? 16 * std::min(level, 4) : 0; }

// Opaque painting is declared because paintEvent fills the whole rectangle. The column, back
// button and search field must exist before rebuild(), which uses all three.
VelmoraLicensesPage::VelmoraLicensesPage(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("velmoraLicensesPage"));
  setAttribute(Qt::WA_OpaquePaintEvent, true);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(24, 24, 24, 24);
  column_->setSpacing(16);
  auto* header = new QHBoxLayout();
  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  texts->addWidget(plain_label("第三方依赖许可", 20, 700, colour(deps_.theme.colorScheme.onSurface), this));
  auto* subtitle =
      plain_label("这里列出界面引擎及其他所用组件的完整许可。", 12, 400, muted(deps_.theme), this);
  subtitle->setObjectName(QStringLiteral("licensesSubtitle"));
  texts->addWidget(subtitle);
  header->addLayout(texts, 1);
  back_ = new QPushButton(QStringLiteral("← ") + q(licenses_back_label(true, false)), this);
  back_->setObjectName(QStringLiteral("licensesBack"));
  QObject::connect(back_, &QPushButton::clicked, this, [this] { back(); });
  header->addWidget(back_, 0, Qt::AlignTop);
  column_->addLayout(header);
  search_ = new QLineEdit(this);
  search_->setObjectName(QStringLiteral("licensesSearch"));
  search_->setPlaceholderText(QStringLiteral("搜索组件"));
  search_->setClearButtonEnabled(true);
  // textEdited reports user edits but not setText, so setQuery() can write to the field without
  // calling itself again.
  QObject::connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) { setQuery(text.toStdString()); });
  rebuild();
  // The table is read after the page first shows "正在读取许可…".
  QPointer<VelmoraLicensesPage> self(this);
  QMetaObject::invokeMethod(
      this, [self] { if (!self.isNull()) self->load(); }, Qt::QueuedConnection);
}

// Runs once. A failed read still stores an empty table, so table_ being set means that reading has
// ended, not that it worked; failed_ tells the two apart. A missing loader is treated as a failed
// read.
void VelmoraLicensesPage::load() {
  if (table_) return;
  LicenseRegistryResult registry =
      deps_.load ? deps_.load()
                 : LicenseRegistryResult(velmora::err(platform::ui_engine::LicenseFailure{
                       platform::ui_engine::LicenseError::unreadable, "no licence registry"}));
  failed_ = !registry.has_value();
  table_ = failed_ ? LicenseTable{} : build_license_table(*registry);
  rebuild();
}

void VelmoraLicensesPage::select(std::optional<std::string> package) {
  selected_ = std::move(package);
  rebuild();
}

void VelmoraLicensesPage::setQuery(const std::string& query) {
  query_ = query;
  // While the user types, the field already holds the query. Writing it again would move the
  // cursor to the end.
  if (search_->text().toStdString() != query) search_->setText(q(query));
  rebuild();
}

// A narrow page with a selection steps back to the list first; in other cases the page asks to be
// closed.
void VelmoraLicensesPage::back() {
  if (!wide_ && selected_) {
    select(std::nullopt);
    return;
  }
  if (deps_.close) deps_.close();
}

void VelmoraLicensesPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The 48 pixels are the left and right margins of 24 each, so a page 1000 pixels wide is judged
  // by its 952 pixels of content. The body is rebuilt only when the answer changes, not at each
  // resize step.
  const bool wide = licenses_page_wide(width() - 48);
  if (wide != wide_) {
    wide_ = wide;
    rebuild();
  }
}

void VelmoraLicensesPage::paintEvent(QPaintEvent*) {
  // The product backdrop: a diagonal wash from the surface towards a trace of the primary colour.
  QPainter painter(this);
  QLinearGradient wash(rect().topLeft(), rect().bottomRight());
  const QColor surface = colour(deps_.theme.colorScheme.surface);
  QColor tint = colour(deps_.theme.colorScheme.primary);
  tint.setAlphaF(1.0);
  wash.setColorAt(0, surface);
  wash.setColorAt(0.55, surface);
  QColor end = surface;
  // Each channel takes nine tenths of the surface and one tenth of the primary: red 1.0 and 0.2
  // give 0.92. The alpha stays that of the surface.
  end.setRedF(0.9 * surface.redF() + 0.1 * tint.redF());
  end.setGreenF(0.9 * surface.greenF() + 0.1 * tint.greenF());
  end.setBlueF(0.9 * surface.blueF() + 0.1 * tint.blueF());
  wash.setColorAt(1, end);
  painter.fillRect(rect(), wash);
}

// Replaces the whole body from table_, selected_, query_ and wide_, so each change to one of them
// must be followed by a call. Wide pages put list and detail side by side; narrow pages show one
// of them.
void VelmoraLicensesPage::rebuild() {
  back_->setText(QStringLiteral("← ") + q(licenses_back_label(wide_, selected_.has_value())));
  if (body_ != nullptr) {
    // The search field outlives the list it heads (the page keeps it, hidden, while no list shows).
    search_->setParent(this);
    search_->hide();
    body_->hide();
    // Deletion is deferred because a click on a row inside this body leads here through select().
    // Deleting at once would destroy the button while it is still emitting its signal.
    body_->deleteLater();
  }
  body_ = new QWidget(this);
  body_->setObjectName(QStringLiteral("licensesBody"));
  auto* row = new QHBoxLayout(body_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(20);
  const std::optional<std::string> shown =
      table_ ? shown_license_package(*table_, selected_, wide_) : std::optional<std::string>();
  // A selected name may be absent from the table, and build_detail() would throw on it.
  const bool has_detail = shown && table_ && table_->count(*shown) > 0;
  if (wide_) {
    QWidget* list = build_list();
    list->setFixedWidth(248);
    row->addWidget(list);
    if (has_detail) {
      row->addWidget(build_detail(*shown), 1);
    } else {
      row->addStretch(1);
    }
  } else if (selected_ && has_detail) {
    row->addWidget(build_detail(*shown), 1);
  } else {
    row->addWidget(build_list(), 1);
  }
  column_->addWidget(body_, 1);
}

// Borrows the page's one search field for the new list, so rebuild() must have taken it out of the
// old body first. The returned widget has no parent until the caller adds it to a layout.
QWidget* VelmoraLicensesPage::build_list() {
  auto* list = new QWidget();
  list->setObjectName(QStringLiteral("licensesList"));
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  search_->setParent(list);
  column->addWidget(search_);
  search_->show();
  const std::vector<std::string> names = table_ ? filter_license_packages(*table_, query_) : std::vector<std::string>{};
  if (names.empty()) {
    // The order matters: an unset table means reading is still under way, and only a table read
    // without failure can mean that the query matched nothing.
    const char* text = !table_ ? "正在读取许可…" : failed_ ? "许可暂时无法读取。请查看安装包中的许可文件。" : "没有匹配的组件";
    auto* empty = plain_label(text, 13, 400, muted(deps_.theme), list);
    empty->setObjectName(QStringLiteral("licensesEmpty"));
    empty->setWordWrap(true);
    empty->setAlignment(Qt::AlignCenter);
    column->addWidget(empty);
    column->addStretch(1);
    return list;
  }
  // A non-empty name list proves that the table is set, so it can be dereferenced from here on.
  const std::optional<std::string> shown = shown_license_package(*table_, selected_, wide_);
  auto* scroll = new QScrollArea(list);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* rows = new QWidget();
  auto* rows_layout = new QVBoxLayout(rows);
  rows_layout->setContentsMargins(0, 0, 0, 0);
  rows_layout->setSpacing(4);
  const QColor primary = colour(deps_.theme.colorScheme.primary);
  for (const std::string& name : names) {
    const bool highlighted = shown && *shown == name;
    auto* button = new QPushButton(rows);
    button->setObjectName(QStringLiteral("licensesRow"));
    button->setProperty("package", q(name));
    button->setCheckable(true);
    button->setChecked(highlighted);
    auto* inner = new QVBoxLayout(button);
    inner->setContentsMargins(10, 6, 10, 6);
    inner->setSpacing(2);
    auto* title = plain_label(name, 13, highlighted ? 600 : 400,
                              highlighted ? primary : colour(deps_.theme.colorScheme.onSurface), button);
    title->setObjectName(QStringLiteral("licensePackage"));
    title->setWordWrap(true);
    // Long names wrap to at most two lines, and the rest is cut off.
    title->setMaximumHeight(title->fontMetrics().lineSpacing() * 2);
    inner->addWidget(title);
    inner->addWidget(plain_label(std::to_string(table_->at(name).size()) + " 份许可", 11, 400, muted(deps_.theme),
                                 button));
    // A push button computes its size from its own text and icon, not from a layout placed inside
    // it, so the height is taken from that layout.
    button->setMinimumHeight(inner->sizeHint().height());
    button->setFlat(!highlighted);
    QObject::connect(button, &QPushButton::clicked, this, [this, name] { select(name); });
    rows_layout->addWidget(button);
  }
  rows_layout->addStretch(1);
  scroll->setWidget(rows);
  // The backdrop shows through the list (its rows are drawn in the page's colours).
  scroll->viewport()->setAutoFillBackground(false);
  // Must follow setWidget, which turns background filling on for the widget it receives.
  rows->setAutoFillBackground(false);
  column->addWidget(scroll, 1);
  return list;
}

// The package must be in the table, since at() throws otherwise. The entries are used by reference
// while the labels are made, and the labels keep their own text.
QWidget* VelmoraLicensesPage::build_detail(const std::string& package) {
  const std::vector<LicenseEntry>& entries = table_->at(package);
  auto* panel = new QWidget();
  panel->setObjectName(QStringLiteral("licensesDetail"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* heading = plain_label(package, 18, 700, colour(deps_.theme.colorScheme.onSurface), panel);
  heading->setObjectName(QStringLiteral("licensesHeading"));
  column->addWidget(heading);
  auto* count = plain_label(std::to_string(entries.size()) + " 份原始许可", 12, 400, muted(deps_.theme), panel);
  count->setObjectName(QStringLiteral("licensesCount"));
  column->addWidget(count);
  auto* scroll = new QScrollArea(panel);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* text = new QWidget();
  auto* paragraphs = new QVBoxLayout(text);
  paragraphs->setContentsMargins(0, 8, 0, 0);
  paragraphs->setSpacing(0);
  for (const LicenseEntry& entry : entries) {
    for (const auto& paragraph : entry.paragraphs) {
      auto* label = plain_label(paragraph.text, 12, 400, colour(deps_.theme.colorScheme.onSurface), text);
      label->setObjectName(QStringLiteral("licensesParagraph"));
      label->setWordWrap(true);
      label->setTextInteractionFlags(Qt::TextSelectableByMouse);
      label->setContentsMargins(license_paragraph_indent(paragraph.indent), 0, 0, 0);
      // Level -1 marks a centred paragraph; other levels differ only in the left margin set above.
      if (paragraph.indent == -1) label->setAlignment(Qt::AlignHCenter);
      paragraphs->addWidget(label);
      paragraphs->addSpacing(14);
    }
    auto* divider = new QFrame(text);
    divider->setObjectName(QStringLiteral("licensesDivider"));
    divider->setFrameShape(QFrame::HLine);
    // The line runs through the middle of this height, so the height also serves as the space
    // between licences.
    divider->setFixedHeight(32);
    paragraphs->addWidget(divider);
  }
  paragraphs->addStretch(1);
  scroll->setWidget(text);
  scroll->viewport()->setAutoFillBackground(false);
  text->setAutoFillBackground(false);
  column->addWidget(scroll, 1);
  return panel;
}

}  // namespace velmora::ui::desktop::pages

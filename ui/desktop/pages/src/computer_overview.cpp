/*
 * Turns a JSON description of a computer into a card widget, and shows a brief notice near the
 * foot of a window. The parsed name and addresses go into the card, which draws one chip per
 * address and passes that address to the caller's callback. The notice is a separate entry point:
 * the card code does not raise it, and the two share no state beyond the symbol label helper.
 * Strings in the parsed data are shown as they come, without a check that they are addresses.
 */
#include "velmora/ui/desktop/pages/computer_overview.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/desktop/pages/velmora_wrap_layout.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"

namespace velmora::ui::desktop::pages {

// Bad input never throws out of the parse; whatever cannot be used leaves its default. For example
// {"name":5,"addresses":["a",7,"b"]} keeps the default name and yields the addresses "a" and "b".
ThisComputer ThisComputer::parse(const std::string& text) {
  ThisComputer out;
  out.name = "此电脑";
  // With exceptions off, malformed text comes back as a discarded value, which is not an object,
  // so the next test covers that case too.
  const nlohmann::json record = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return out;
  if (auto name = record.find("name"); name != record.end() && name->is_string()) out.name = name->get<std::string>();
  if (auto list = record.find("addresses"); list != record.end() && list->is_array()) {
    for (const auto& address : *list) {
      if (address.is_string()) out.addresses.push_back(address.get<std::string>());
    }
  }
  return out;
}

namespace {

QLabel* symbol_label(const std::string& symbol, int size, common::Argb colour, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(widgets::symbol_pixmap(symbol, size, colour));
  label->setFixedSize(size, size);
  return label;
}

}  // namespace

QWidget* make_computer_overview(const common::ThemeData& theme, const ThisComputer& computer,
                                std::function<void(const std::string&)> onCopy, QWidget* parent) {
  // The empty checklist callback leaves out the button and the space above it, so the false for
  // fill has no effect here.
  return make_computer_overview(theme, computer, std::move(onCopy), {}, false, parent);
}

// The fill flag matters only when onChecklist is set. The parent goes to the outer panel alone;
// the content is built without one and handed to the panel.
QWidget* make_computer_overview(const common::ThemeData& theme, const ThisComputer& computer,
                                std::function<void(const std::string&)> onCopy, std::function<void()> onChecklist,
                                bool fill, QWidget* parent) {
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  QWidget* heading = widgets::make_section_heading(theme, computer.name, "monitor",
                                                   std::string("在同一网络的电脑上，输入下方 IP 连接。"), std::nullopt, content);
  heading->setMinimumHeight(56);
  column->addWidget(heading);
  column->addSpacing(2);
  auto* chips = new QWidget(content);
  chips->setObjectName(QStringLiteral("overviewAddresses"));
  auto* row = new VelmoraWrapLayout(10, chips);  // further lines when the card is narrow
  // The chips share one callback object, which lives as long as a click handler still holds it. An
  // empty onCopy is accepted and tested at the click.
  auto copy = std::make_shared<std::function<void(const std::string&)>>(std::move(onCopy));
  for (const std::string& address : computer.addresses) {
    // The address is captured by value, since the click may come after the computer argument has
    // gone.
    QPushButton* chip = widgets::make_copy_chip(theme, address, [copy, address] {
      if (*copy) (*copy)(address);
    }, chips);
    chip->setObjectName(QStringLiteral("copyChip"));
    row->addWidget(chip);
  }
  column->addWidget(chips);
  column->addSpacing(10);
  auto* line = new QWidget(content);
  auto* line_row = new QHBoxLayout(line);
  line_row->setContentsMargins(0, 0, 0, 0);
  line_row->setSpacing(6);
  line_row->addWidget(symbol_label("shield", 16, widgets::muted_of(theme.colorScheme), line));
  auto* pairing = new QLabel(QStringLiteral("首次连接需双方配对；进入桌面仍需验证系统账号。"), line);
  pairing->setWordWrap(true);
  line_row->addWidget(pairing, 1);
  column->addWidget(line);
  if (onChecklist) {
    auto* space = new QWidget(content);
    space->setObjectName(QStringLiteral("overviewFill"));
    space->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // A hidden widget takes no room in the layout. With fill on, this one takes the spare height
    // and pushes the button to the bottom of the card; with it off, the button follows the text
    // directly.
    space->setVisible(fill);
    column->addWidget(space, 1);
    column->addSpacing(12);
    auto* checklist = new QPushButton(QStringLiteral("查看准备清单"), content);
    checklist->setObjectName(QStringLiteral("velmoraChecklistButton"));
    checklist->setIcon(QIcon(widgets::symbol_pixmap("checklist", 18, theme.colorScheme.primary)));
    checklist->setMinimumHeight(40);
    // Outlined: the primary colour on no fill.
    checklist->setStyleSheet(
        QStringLiteral("#velmoraChecklistButton{background:transparent;color:%1;border:1px solid %2;border-radius:8px;"
                       "padding:0 16px;}")
            .arg(common::to_qcolor(theme.colorScheme.primary).name(QColor::HexArgb),
                 common::to_qcolor(widgets::at_percent(theme.colorScheme.primary, 35)).name(QColor::HexArgb)));
    QObject::connect(checklist, &QPushButton::clicked, checklist, [run = std::move(onChecklist)] { run(); });
    column->addWidget(checklist, 0, Qt::AlignLeft);
    column->addSpacing(8);
  }
  auto* panel = new widgets::VelmoraPanel(theme, content, 24, parent);
  panel->setObjectName(QStringLiteral("VelmoraComputerOverview"));
  return panel;
}

// Returns null without a window. The result deletes itself after kCopyNoticeMs, or sooner if
// another call replaces it, so a caller that keeps it needs a guarded pointer.
QWidget* show_copy_notice(QWidget* window, const common::ThemeData& theme) {
  if (window == nullptr) return nullptr;
  // Repeated copies would otherwise stack notices on one another. The old one is hidden at once
  // because deleteLater only acts when control returns to the event loop.
  for (QWidget* old : window->findChildren<QWidget*>(QStringLiteral("velmoraCopyNotice"), Qt::FindDirectChildrenOnly)) {
    old->hide();
    old->deleteLater();
  }
  auto* notice = new QWidget(window);
  notice->setObjectName(QStringLiteral("velmoraCopyNotice"));
  notice->setAttribute(Qt::WA_StyledBackground, true);
  notice->setStyleSheet(QStringLiteral("#velmoraCopyNotice{background:%1;border-radius:10px;}")
                            .arg(common::to_qcolor(theme.colorScheme.surface).name(QColor::HexArgb)));
  notice->setFixedWidth(220);
  auto* row = new QHBoxLayout(notice);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(8);
  row->addWidget(symbol_label("checkCircle", 18, theme.colorScheme.primary, notice));
  row->addWidget(new QLabel(QStringLiteral("IP 地址已复制"), notice), 1);
  notice->adjustSize();
  // Needs the final size, hence adjustSize first. In a window 1000 by 700 with a notice 40 high,
  // it lands at x = (1000 - 220) / 2 = 390 and y = 700 - 40 - 48 = 612. The position is not
  // updated if the window is resized meanwhile.
  notice->move((window->width() - notice->width()) / 2, window->height() - notice->height() - 48);
  notice->show();
  notice->raise();
  QPointer<QWidget> weak(notice);
  // The notice is also the timer's context object, so destroying it early, with its window for
  // instance, cancels the callback.
  QTimer::singleShot(kCopyNoticeMs, notice, [weak] {
    if (weak) weak->deleteLater();
  });
  return notice;
}

}  // namespace velmora::ui::desktop::pages

/*
 * Decides whether an update card is due, builds a card widget from a plain description, and keeps
 * the current card in a view. HelpCardsView gathers the facts, passes them through update_card and
 * gives the result to buildInstallCard. It does so at construction, when the update address
 * changes and when the card is closed, replacing the old widget each time.
 */
#include "velmora/ui/desktop/pages/help_cards.hpp"

#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "velmora/ui/common/views/small_control_views.hpp"

namespace velmora::ui::desktop::pages {

namespace {

// The daemon card stays even when the build hides its help cards.
constexpr const char* kDaemonTip = "install_daemon_tip";

class HelpLine : public QLabel {
 public:
  HelpLine(const QString& text, std::function<void()> onClick, QWidget* parent)
      : QLabel(text, parent), on_click_(std::move(onClick)) {
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    setCursor(Qt::PointingHandCursor);
    setAlignment(Qt::AlignCenter);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // A label has no click signal, so a left release inside it counts as one. Dragging off before
    // letting go does nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && on_click_) on_click_();
  }

 private:
  std::function<void()> on_click_;
};

std::string tr(const InstallCardLook& look, const std::string& key) { return look.translate ? look.translate(key) : key; }

}  // namespace

// No card results for a custom client, an empty address, a closed card or a prefix without the
// expected text.
std::optional<InstallCard> update_card(const UpdateCardFacts& facts, const UpdateCardActions& actions) {
  if (facts.customClient || facts.updateUrl.empty() || facts.cardClosed) return std::nullopt;
  if (facts.uriPrefix.find("parlane") == std::string::npos) return std::nullopt;
  InstallCard card;
  card.title = "Status";
  // This is a translation key with the app name in braces: an app called Demo gives
  // new-version-of-{Demo}-tip. The version stays in the suffix, which is added after translation
  // and so never becomes part of the key.
  card.content = "new-version-of-{" + facts.appName + "}-tip";
  card.contentSuffix = " (" + facts.newVersion + ").";
  card.closeButton = true;
  if (facts.installed) {
    card.btnText = "Update";
    // The callback and address are copied into the handler, because the card outlives the facts
    // and actions passed in by reference.
    card.onPressed = [handle = actions.handleUpdate, url = facts.updateUrl] {
      if (handle) handle(url);
    };
    // The update address is the release page of the new version, which carries its notes.
    card.help = "Changelog";
    card.link = facts.updateUrl;
  } else {
    // Without an installed app there is nothing to update in place: the release page offers its files.
    card.btnText = "Download";
    card.onPressed = [open = actions.openUrl, page = facts.updateUrl] {
      if (open) open(page);
    };
  }
  return card;
}

QWidget* buildInstallCard(const InstallCard& card, const InstallCardLook& look, QWidget* parent) {
  // A hidden card is still a widget, of size 0 by 0, so the caller can add the result to a layout
  // without a null check. The update card is hidden this way too, as its content is not the daemon
  // key.
  if (look.hideHelpCards && card.content != kDaemonTip) {
    auto* empty = new QWidget(parent);
    empty->setObjectName(QStringLiteral("emptyCard"));
    empty->setFixedSize(0, 0);
    return empty;
  }
  auto* panel = new QWidget(parent);
  panel->setObjectName(QStringLiteral("installCard"));
  panel->setAttribute(Qt::WA_StyledBackground, true);
  panel->setStyleSheet(QStringLiteral("#installCard { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, "
                                      "stop:0 #e242bc, stop:1 #f4727c); border-radius: 8px; }"
                                      "#installCard QLabel { color: white; }"));
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(20, 12, 20, 12);
  column->setSpacing(8);
  if (card.closeButton) {
    auto* close = new QToolButton(panel);
    close->setObjectName(QStringLiteral("closeCard"));
    close->setText(QStringLiteral("\u2715"));
    close->setAutoRaise(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(QStringLiteral("QToolButton { color: white; border: none; }"));
    QObject::connect(close, &QToolButton::clicked, panel, [onClose = look.onClose] {
      if (onClose) onClose();
    });
    column->addWidget(close, 0, Qt::AlignRight);
  }
  if (!card.title.empty()) {
    auto* title = new QLabel(QString::fromStdString(tr(look, card.title)), panel);
    title->setObjectName(QStringLiteral("cardTitle"));
    QFont f = title->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.3);
    title->setFont(f);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
  }
  if (!card.content.empty()) {
    auto* content = new QLabel(QString::fromStdString(tr(look, card.content) + card.contentSuffix), panel);
    content->setObjectName(QStringLiteral("cardContent"));
    // The content carries the version the update server named, or the core's error text: shown as the text it is,
    // not drawn as rich text when it looks like markup.
    content->setTextFormat(Qt::PlainText);
    content->setWordWrap(true);
    column->addWidget(content);
  }
  if (!card.btnText.empty()) {
    QPushButton* button = common::views::make_fixed_width_button(tr(look, card.btnText), card.onPressed, panel);
    column->addWidget(button, 0, Qt::AlignHCenter);
  }
  if (card.help) {
    auto* help = new HelpLine(QString::fromStdString(tr(look, *card.help)),
                              [open = look.openUrl, link = card.link] {
                                if (open) open(link);
                              },
                              panel);
    help->setObjectName(QStringLiteral("cardHelp"));
    column->addWidget(help);
  }
  return panel;
}

HelpCardsView::HelpCardsView(Deps deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
  setObjectName(QStringLiteral("helpCards"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  if (deps_.updateUrl != nullptr) subscription_ = deps_.updateUrl->listen([this](const std::string&) { rebuild(); });
  rebuild();
}

void HelpCardsView::rebuild() {
  if (card_ != nullptr) {
    // Closing a card gets here from its own button's click, so the card is hidden at once but
    // deleted later, when that click has been handled.
    card_->hide();
    card_->deleteLater();
    card_ = nullptr;
  }
  UpdateCardFacts facts = deps_.facts ? deps_.facts() : UpdateCardFacts{};
  // The address and the closed flag are held by this view and overwrite whatever the facts
  // callback returned for them.
  facts.updateUrl = deps_.updateUrl != nullptr ? deps_.updateUrl->get() : std::string();
  facts.cardClosed = card_closed_;
  const std::optional<InstallCard> card = update_card(facts, deps_.actions);
  if (!card) return;
  InstallCardLook look;
  look.translate = deps_.translate;
  look.openUrl = deps_.actions.openUrl;
  look.hideHelpCards = deps_.hideHelpCards && deps_.hideHelpCards();
  look.onClose = [this] {
    // The flag is set before rebuild so that update_card returns nothing. It stays set across
    // rebuilds, so a later address does not bring the card back.
    card_closed_ = true;
    rebuild();
  };
  card_ = buildInstallCard(*card, look, this);
  layout()->addWidget(card_);
  // The view may already be visible by now, and a child added to a visible parent starts out
  // hidden.
  card_->show();
}

}  // namespace velmora::ui::desktop::pages

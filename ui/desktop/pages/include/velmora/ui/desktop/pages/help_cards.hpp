#pragma once
// The help cards of the home page's left pane: the rule that picks the card that applies now (a plain function,
// tested without a display), the card control that draws one, and the view that rebuilds the cards whenever the
// update address changes. Only the update card has its rule here; the home page's other cards come with the page.
// UI thread only.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "velmora/ui/runtime/observable.hpp"

namespace velmora::ui::desktop::pages {

// One card. `title`, `content`, `btnText` and `help` are translation keys; an empty text leaves that part out and
// no `help` leaves the help line out. `contentSuffix` follows the translated content as it is.
struct InstallCard {
  std::string title;
  std::string content;
  std::string contentSuffix;
  std::string btnText;
  std::function<void()> onPressed;
  bool closeButton = false;
  std::optional<std::string> help;
  std::string link;  // opened by a click on the help line
};

// What the update card's rule reads of the app and the core.
struct UpdateCardFacts {
  bool customClient = false;
  std::string updateUrl;   // the release page of the newer version; empty while none is known
  bool cardClosed = false;
  std::string uriPrefix;   // the core's link-scheme prefix
  bool installed = false;
  std::string appName;
  std::string newVersion;
};

struct UpdateCardActions {
  std::function<void(const std::string& updateUrl)> handleUpdate;  // the in-app download dialog
  std::function<void(const std::string& url)> openUrl;
};

// The update card when it applies (not a custom client, an update address known, not closed, and a link-scheme
// prefix naming "parlane"); none otherwise.
std::optional<InstallCard> update_card(const UpdateCardFacts& facts, const UpdateCardActions& actions);

struct InstallCardLook {
  std::function<std::string(const std::string&)> translate;
  std::function<void(const std::string& url)> openUrl;
  bool hideHelpCards = false;  // the core's built-in option "hide-help-cards" is "Y"
  std::function<void()> onClose;
};

// buildInstallCard: the card as a coloured panel (title, content, button, help line, close icon), or an empty box
// when help cards are hidden and the card is not the daemon card.
QWidget* buildInstallCard(const InstallCard& card, const InstallCardLook& look, QWidget* parent = nullptr);

// The help cards of a main window's home page: rebuilt whenever the update address changes, and once the user
// closes the update card (which stays hidden for the life of the page).
class HelpCardsView : public QWidget {
  Q_OBJECT

 public:
  struct Deps {
    runtime::Observable<std::string>* updateUrl = nullptr;
    // The facts of the moment, without the update address and the closed flag (this view holds those).
    std::function<UpdateCardFacts()> facts;
    UpdateCardActions actions;
    std::function<std::string(const std::string&)> translate;
    std::function<bool()> hideHelpCards;
  };
  explicit HelpCardsView(Deps deps, QWidget* parent = nullptr);

  void rebuild();
  bool cardClosed() const { return card_closed_; }
  // The card shown now (null while none applies).
  QWidget* card() const { return card_; }

 private:
  Deps deps_;
  bool card_closed_ = false;
  QWidget* card_ = nullptr;
  runtime::Subscription subscription_;
};

}  // namespace velmora::ui::desktop::pages

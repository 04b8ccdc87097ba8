#pragma once
// The home page's ID and one-time password boards: this computer's ID as the server model shows it (a double click
// copies it), the password with its refresh and change actions, and the settings button. The boards rebuild on
// every change of the server model. UI thread only.

#include <QWidget>
#include <functional>
#include <string>

#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/runtime/observable.hpp"

class QLabel;
class QLineEdit;
class QToolButton;

namespace velmora::ui::models {
class ServerModel;
}

namespace velmora::ui::desktop::pages {

// The password can be refreshed and copied unless incoming connections are accepted by a click only or only the
// permanent password is used (an unknown method reads as both passwords).
bool password_refreshable(const std::string& approveMode, const std::string& verificationMethod);

class IdPasswordBoards final : public QWidget {
 public:
  struct Deps {
    models::ServerModel* server = nullptr;
    common::ThemeData theme;
    std::function<std::string(const std::string&)> translate;
    std::function<void(const std::string&)> setClipboard;
    std::function<void(const std::string&)> showToast;
    // Asks the core for a new one-time password (the server model then shows it).
    std::function<void()> refreshPassword;
    // Opens the settings tab at a page ("" the general page, "safety" the security page).
    std::function<void(const std::string& page)> openSettings;
    bool settingsDisabled = false;
  };
  explicit IdPasswordBoards(Deps deps, QWidget* parent = nullptr);

  QLineEdit* idField() const { return id_; }
  QLineEdit* passwordField() const { return password_; }
  QToolButton* refreshButton() const { return refresh_; }
  QToolButton* changeButton() const { return change_; }
  QToolButton* settingsButton() const { return settings_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // A theme applied again above (a live switch) recolours the headers and icons.
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  // The headers and icon buttons in the colours of a title colour.
  void restyle(common::Argb title);
  std::string tr(const std::string& key) const { return deps_.translate ? deps_.translate(key) : key; }
  void copy(const QLineEdit* field);

  Deps deps_;
  QLineEdit* id_ = nullptr;
  QLineEdit* password_ = nullptr;
  QToolButton* refresh_ = nullptr;
  QToolButton* change_ = nullptr;
  QToolButton* settings_ = nullptr;
  QLabel* id_header_ = nullptr;
  QLabel* pw_header_ = nullptr;
  common::Argb styled_title_ = 0;
  bool refreshable_ = false;
  runtime::Subscription server_changes_;
};

}  // namespace velmora::ui::desktop::pages

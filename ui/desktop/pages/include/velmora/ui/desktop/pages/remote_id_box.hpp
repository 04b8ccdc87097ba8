#pragma once
// The connection page's remote-ID box: the title row, the remote-ID field (digits regrouped while typed, Enter
// connects), "Connect" and the menu of the other connection kinds. The field's ID lives in a controller the window
// registers, so a connection started elsewhere shows its ID here. UI thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "velmora/platform/ui_engine/window_manager.hpp"
#include "velmora/ui/common/rvks/peer.hpp"
#include "velmora/ui/common/text_controller.hpp"
#include "velmora/ui/desktop/pages/autocomplete_view.hpp"
#include "velmora/ui/models/all_peers_loader.hpp"
#include "velmora/ui/runtime/object_registry.hpp"
#include "velmora/ui/runtime/task_util.hpp"

class QLineEdit;
class QMenu;
class QPushButton;
class QToolButton;

namespace velmora::ui::bridge {
class ParlaneImpl;
}

namespace velmora::ui::desktop::pages {

// The remote ID of the main window's field as displayed (digit groups separated by spaces); its `id()` is the text
// without spaces. Registered in the window's registry while the box lives.
class IDTextEditingController {
 public:
  common::TextController text;
  std::string id() const;
  // Shows `value` grouped as formatID gives it.
  void setId(const std::string& value);
};

// A remote ID without its U+0020 spaces (no other character is touched).
std::string trimID(const std::string& id);

enum class ConnectKind { remoteDesktop, fileTransfer, viewCamera, terminal, tcpTunneling };

class RemoteIdBox final : public QWidget {
 public:
  struct Deps {
    std::function<std::string(const std::string&)> translate;
    // Starts a connection of the kind to the id (spaces removed).
    std::function<void(const std::string& id, ConnectKind kind)> connect;
    runtime::ObjectRegistry* registry = nullptr;
    // Reads the last remote id at start when the field is empty (none: not read).
    bridge::ParlaneImpl* core = nullptr;
    // The suggestions under the field (none: no drop-down); started at the field's first focus, ends with the box.
    std::unique_ptr<models::AllPeersLoader> suggestions;
    // The current address book's tag colours for the suggestions (none: tags are not painted).
    std::function<int64_t(const std::string&)> tagColor;
    // The main window's events while the box lives: a close request runs `onWindowClose`.
    velmora::platform::ui_engine::WindowManagerPlugin* window = nullptr;
    std::function<void()> onWindowClose;
  };
  explicit RemoteIdBox(Deps deps, QWidget* parent = nullptr);
  ~RemoteIdBox() override;

  QLineEdit* field() const { return field_; }
  QPushButton* connectButton() const { return connect_; }
  QToolButton* moreButton() const { return more_; }
  // The menu of the other connection kinds while it is open (null otherwise).
  QMenu* menu() const { return menu_; }
  IDTextEditingController& controller() { return *controller_; }
  // The suggestions' drop-down (null without suggestions); shown while the field's text has options.
  AutocompleteOptionsView* suggestionsView() const { return dropdown_; }
  models::AllPeersLoader* suggestions() const { return deps_.suggestions.get(); }
  void onConnect(ConnectKind kind = ConnectKind::remoteDesktop);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  runtime::Task<void> loadLastRemoteId();
  void showController();
  void openMenu();
  void filterSuggestions();
  void rebuildSuggestions();
  void showSuggestions(const std::vector<common::rvks::Peer>& options, bool progress);
  void selectSuggestion(const common::rvks::Peer& peer);
  std::string tr(const std::string& key) const { return deps_.translate ? deps_.translate(key) : key; }

  Deps deps_;
  std::shared_ptr<IDTextEditingController> controller_;
  QLineEdit* field_ = nullptr;
  QPushButton* connect_ = nullptr;
  QToolButton* more_ = nullptr;
  QMenu* menu_ = nullptr;
  AutocompleteOptionsView* dropdown_ = nullptr;
  common::TextEditingValue shown_;
  bool editing_ = false;
  runtime::Subscription controller_changes_;
  runtime::Subscription window_events_;
  runtime::TaskSet tasks_;
};

}  // namespace velmora::ui::desktop::pages

#pragma once
// The page of one remote session in a session window: it makes the session object for the peer of its launch, starts
// it with the launch's flags, shows what the session state reports (connection phase, peer, displays) and lets the
// session's dialogs appear over the window. A peer with more than one display gets a button per display and one
// for all of them, each showing its display in this tab (until the session toolbar's display menu takes over). A
// remote-desktop or camera-view page shows the remote screen over the whole page, those lines in a box over its
// lower left corner. Destroying the page (its tab or window closing)
// closes the session.

#include <QHBoxLayout>
#include <QLabel>
#include <QTreeWidget>
#include <QPushButton>
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velmora/ui/common/small_controls.hpp"
#include "velmora/ui/desktop/pages/file_columns.hpp"
#include "velmora/ui/desktop/pages/file_manager_page.hpp"
#include "velmora/ui/desktop/pages/session_panels.hpp"
#include "velmora/ui/desktop/widgets/remote_toolbar/remote_toolbar.hpp"
#include "velmora/ui/models/privacy_toggle_time.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/value.hpp"

namespace velmora::ui::desktop::pages {

// The start options a launch map holds ("password", "forceRelay", "switch_uuid", "isRDP", "isSharedPassword",
// "connToken", "tab_window_id", "display", "displays"); the kind of window decides the connection flags.
models::StartOptions start_options_of(const runtime::Value& launchMap, bool viewCamera, bool fileTransfer = false);

// "session_id" of a launch map: a session that already runs in the core (a tab moved from another window), lower-cased;
// none when absent or not a UUID text (the page's session then takes a new random id).
std::optional<std::string> launch_session_id(const runtime::Value& launchMap);

// Which session pages of a window keep their core session when they go: the tab host marks a peer whose session
// moves to another window, and the peer's page takes the mark out when it is disposed (no mark: it closes the
// session). Remote-desktop and camera pages keep separate maps; one of each per window.
class CloseSessionOnDispose {
 public:
  static CloseSessionOnDispose& of(runtime::ObjectRegistry& registry, bool camera);
  void set(const std::string& peerId, bool close) { entries_[peerId] = close; }
  // The peer's entry, taken out; true when there was none.
  bool take(const std::string& peerId);

 private:
  std::map<std::string, bool> entries_;
};

class TerminalPage;
class KeyboardContext;

// The page of a session tab; the remote-desktop and camera-view windows hold its kinds `RemotePage` and
// `ViewCameraPage`, the file-transfer and terminal windows this page itself.
class SessionPage : public QWidget {
 public:
  // `overlay` gives the window's dialog layer (the session's dialogs are drawn there).
  // `screenName` names the page (its object name: the root screen of its window kind).
  SessionPage(models::SessionContext& context, const std::string& screenName, std::string peerId,
              models::StartOptions options,
              std::function<common::OverlayTarget*()> overlay, models::PlatformFFI* frames = nullptr,
              QWidget* parent = nullptr, std::optional<std::string> sessionId = std::nullopt,
              int32_t terminalId = 1);  // the terminal a terminal session's page opens (its number in the window)
  ~SessionPage() override;

  models::FFI& session() { return *ffi_; }
  // The remote-desktop page's keyboard context (null in other pages).
  virtual KeyboardContext* keyboardContext() const { return nullptr; }
  // Lays the page's content under its floating panels (blocking layer, chat window, quality monitor, mobile bar);
  // with a dialog look the session's dialogs are drawn in the page from then on.
  SessionPanels& enablePanels(SessionPanelsDeps deps);
  SessionPanels* panels() const { return panels_; }
  // Lays the session toolbar over the remote screen (remote-desktop and camera pages; null for others). The tab
  // and the toolbar share `state`.
  widgets::RemoteToolbar* attachToolbar(std::shared_ptr<widgets::ToolbarState> state, widgets::RemoteToolbarHooks hooks);
  widgets::RemoteToolbar* toolbar() const { return toolbar_; }
  // The texts shown, for tests.
  QString phaseText() const { return phase_->text(); }
  QString peerText() const { return peer_->text(); }
  // The names of the remote home's entries a file-transfer session lists once the peer has answered, for tests.
  QStringList remoteFileNames() const;
  // The remote screen; null in file-transfer pages.
  QWidget* frameView() const { return frame_view_; }
  // The file list's column widths (file-transfer sessions), for tests.
  const FileColumns& fileColumns() const { return columns_; }
  // The file manager of a file-transfer session; null in other pages.
  FileManagerPage* fileManager() const { return file_manager_; }

 protected:
  // The pointer crossed the remote screen's edge (`over`: it is over the picture now).
  virtual void pointerCrossedScreen(bool /*over*/) {}
  // The session's state changed: a permission or view-only change may open or close the Command-key route.
  virtual void syncKeyboardRoute() {}
  models::SessionContext& sessionContext() const { return context_; }
  std::shared_ptr<models::FFI> sharedSession() const { return ffi_; }
  // Whether the page closes its core session as it goes (its entry in the window's `CloseSessionOnDispose`, taken
  // out at the first ask).
  bool closesSessionOnDispose();

  void resizeEvent(QResizeEvent* event) override;
  // A page out of sight (another tab shown, the window minimised) takes no frames into its picture; back in sight
  // it asks the peer for a fresh one when it passed some over.
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Keeps the box of the page's lines at the picture's lower left corner (pages that show frames).
  void placeInfo();
  // What a remote or camera page does once its first image is there: the local pointer shows again (remote pages),
  // and the local keyboard type is asked when the question applies to the peer and the core holds none.
  void watchFirstImage(bool activateLocalCursor);
  void refresh();
  void refreshDisplayButtons();
  // A file-transfer session lists the remote home once the peer information has come.
  void listRemoteHome();
  // Type-to-find in the remote listing: selects the entry the text names (or the next one), or clears the selection.
  void findRemoteFile(const std::string& text, common::ListSearchAction action);
  // The file list's header row: "Name", a divider, "Modified", a divider, "Size" (the rest).
  QWidget* makeFileHeader();
  // Lays the column widths out for the page's width and applies them to the header and the list.
  void applyColumns();
  void fillRemoteFiles(const std::vector<models::FileEntry>& entries);
  // System keys reach the remote side while the pointer is over the remote screen and stay local otherwise.
  void stopSystemKeyPropagate(bool stopped);

  models::SessionContext& context_;
  bool camera_ = false;  // a camera-view session's page
  std::shared_ptr<models::FFI> ffi_;
  QWidget* content_ = nullptr;
  SessionPanels* panels_ = nullptr;
  QWidget* info_ = nullptr;  // the page's lines and display buttons
  QLabel* phase_ = nullptr;
  QLabel* peer_ = nullptr;
  QLabel* displays_ = nullptr;
  QHBoxLayout* display_buttons_ = nullptr;
  std::vector<QPushButton*> buttons_;  // the displays in order, then all displays
  runtime::Subscription changes_;
  // The body's blocking layer, rebuilt when the peer information or the first picture comes or goes.
  models::PageBodyBlocking body_blocking_;
  runtime::Subscription first_image_;
  runtime::Subscription relative_toolbar_;
  QTreeWidget* remote_files_ = nullptr;  // file-transfer sessions only
  FileManagerPage* file_manager_ = nullptr;  // file-transfer sessions only
  TerminalPage* terminal_page_ = nullptr;  // terminal sessions only
  QWidget* file_header_ = nullptr;
  QLabel* name_header_ = nullptr;
  QLabel* modified_header_ = nullptr;
  FileColumns columns_;
  QLabel* platform_ = nullptr;           // file-transfer sessions only
  QWidget* frame_view_ = nullptr;        // the remote screen (remote-desktop and camera-view sessions)
  QWidget* remote_drop_ = nullptr;       // the product's drop target around it (remote-desktop sessions)
  widgets::RemoteToolbar* toolbar_ = nullptr;  // over the remote screen, once attached
  bool pointer_over_screen_ = false;
  // The texture plug-in's frame notices repaint the remote screen (made at its first paint inside an engine).
  QMetaObject::Connection texture_frames_;
  QMetaObject::Connection texture_frames_begun_;
  bool remote_desktop_ = false;          // a remote-desktop page (not a camera view)
  bool remote_listed_ = false;
  bool hand_over_ = false;
  bool dispose_decided_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages

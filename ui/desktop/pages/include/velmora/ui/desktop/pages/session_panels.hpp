#pragma once
// The panels that float over one session page, on its session's models: the page's blockable overlay (the host of
// the session's dialogs and of the chat window), the chat window with its chat page and the unread badge of its
// button, the quality monitor at the top right, and the mobile navigation bar of a phone peer. The page makes one and
// lays its content under it.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/common/views/dialog_view.hpp"
#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/desktop/widgets/floating_overlays.hpp"
#include "velmora/ui/desktop/widgets/floating_views.hpp"
#include "velmora/ui/models/session_ffi.hpp"

class QLabel;
class QLineEdit;
class QListWidget;
class QTimer;

namespace velmora::ui::desktop::pages {

// ChatPage of the floating window (never read-only): the current chat's messages, oldest first, as the connection
// manager's chat draws them (bubbles with their time, a separator before each new day), and the input line whose
// Enter or send button hands the text to the model's send.
class ChatPageView final : public QWidget {
 public:
  ChatPageView(models::ChatModel& chat, bool product, std::function<std::string(const std::string&)> translate,
               QWidget* parent = nullptr);
  QListWidget* list() const { return list_; }
  QLineEdit* input() const { return input_; }
  QLabel* empty() const { return empty_; }
  void send();

 private:
  void refresh();
  models::ChatModel& chat_;
  bool product_;
  QListWidget* list_;
  QLineEdit* input_;
  QLabel* empty_ = nullptr;
  runtime::Subscription changes_;
};

struct SessionPanelsDeps {
  // The window's remembered panel positions (null: the panels start at their defaults and remember nothing).
  widgets::DraggablePositions* positions = nullptr;
  std::function<const common::ThemeData&()> theme;
  std::function<std::string(const std::string&)> translate;
  // The session's dialogs are drawn in the page with this look (none: over the window, as before).
  std::optional<common::views::QtOverlay::Look> dialogLook;
  // Stores a local UI option (the mobile bar's "showMobileActions").
  std::function<void(const std::string& key, const std::string& value)> storeUiOption;
  // The scale the remote picture is drawn at (the mobile bar's size follows it); 1 while the page draws none.
  std::function<double()> canvasScale = [] { return 1.0; };
};

class SessionPanels final : public QObject {
 public:
  SessionPanels(models::FFI& session, SessionPanelsDeps deps, QWidget* content, QWidget* page);
  ~SessionPanels() override;

  // The page's body: the content under the blocking layer, the panels and the session's dialogs.
  widgets::BlockableOverlay* root() const { return root_; }
  widgets::BlockableOverlayState& overlayState() { return state_; }
  // A fresh overlay state bound to the session: nothing blocks the page, and its dialogs are drawn on the page's
  // layer again.
  void renewOverlayState();
  // The layer the session's dialogs are drawn on (null without a dialog look).
  common::views::QtOverlay* dialogs() const { return dialogs_.data(); }

  // showChatWindowOverlay / hideChatWindowOverlay / toggleChatOverlay: the floating chat window at `at` (or where it
  // was last), blocking the page below while it has the focus.
  void showChatWindowOverlay(std::optional<widgets::Position> at = std::nullopt);
  void hideChatWindowOverlay();
  void toggleChatOverlay(std::optional<widgets::Position> at = std::nullopt);
  widgets::DraggablePanel* chatWindow() const { return chat_.data(); }
  bool chatFocused() const { return chat_focused_; }
  // The chat button with the peer's unread badge (the toolbar's until it comes).
  QWidget* chatButton() const { return chat_button_; }

  widgets::QualityMonitorView* qualityMonitor() const { return quality_; }
  widgets::DraggablePanel* mobileActions() const { return mobile_.data(); }

  // Draws the panels again from the models (peer information, quality figures, the mobile bar's flag).
  void refresh();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refreshQuality();
  void refreshMobile();
  void refreshUnread();
  void placeQuality();

  models::FFI& session_;
  SessionPanelsDeps deps_;
  std::unique_ptr<widgets::DraggablePositions> own_positions_;
  widgets::DraggablePositions* positions_;
  widgets::BlockableOverlayState state_;
  widgets::BlockableOverlay* root_ = nullptr;
  QPointer<common::views::QtOverlay> dialogs_;
  QPointer<widgets::DraggablePanel> chat_;
  bool chat_focused_ = false;
  QWidget* chat_button_ = nullptr;
  QWidget* chat_badge_ = nullptr;
  widgets::QualityMonitorView* quality_ = nullptr;
  QTimer* quality_clock_ = nullptr;
  QPointer<widgets::DraggablePanel> mobile_;
  bool unread_listening_ = false;
  runtime::Subscription chat_changes_, quality_changes_, mobile_flag_, middle_blocked_, unread_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages

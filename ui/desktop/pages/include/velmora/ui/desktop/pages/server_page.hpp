#pragma once
// The connection manager's card of one incoming connection: the header (who connects, the session's kind, waiting,
// connected or gone, the connected time, the chat button), the permission board of desktop and camera sessions,
// and the control panel (accept or cancel a request, voice calls, switch sides, elevate, disconnect, close an ended
// connection). Every control goes through the click guard of CmClientActions, so a click the remote side makes
// while it drives this computer's pointer does nothing. The card rebuilds itself whenever the server model changes
// and looks its client up by id each time: a reload of the list replaces every record.
// Outside text (names, peer ids, port-forward targets) is drawn as plain text. UI thread only.

#include <QDate>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRect>
#include <QToolButton>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/desktop/pages/cm_avatar.hpp"
#include "velmora/ui/desktop/pages/receiving_fit.hpp"
#include "velmora/ui/desktop/widgets/velmora_session_layout.hpp"
#include "velmora/ui/models/chat_model.hpp"
#include "velmora/ui/models/cm_client_actions.hpp"
#include "velmora/ui/models/server_model.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::bridge {
class ParlaneImpl;
}

namespace velmora::ui::desktop::pages {

// The widths of a tab page of `width`: the card's and the side page's (0 while the side page is closed).
struct CmPageWidths {
  int card = 300;
  int side = 0;
  friend bool operator==(const CmPageWidths&, const CmPageWidths&) = default;
};
CmPageWidths cmPageWidths(int width);

// The product's receiving window fits its height to the selected card. Of the screens' visible areas, the one the
// window overlaps most (an empty overlap counts 0; of equal ones the first listed); none for an empty list.
std::optional<QRect> velmoraReceivingWorkArea(const QRect& bounds, const std::vector<QRect>& areas);
// The window's new frame: its left edge and width kept, the wanted height clamped to 1 .. the area's height, the
// top clamped to the area's top .. its bottom minus that height.
QRect velmoraReceivingFrame(const QRect& bounds, const QRect& area, double wanted);

inline constexpr int kCmNarrowWidth = 300;
inline constexpr int kCmWideWidth = 700;
inline constexpr int kCmHeight = 490;

// What the cards of one window share; the window's page owns it and outlives its cards.
struct CmCardDeps {
  bridge::ParlaneImpl* core = nullptr;
  runtime::Scheduler* scheduler = nullptr;
  models::ServerModel* server = nullptr;
  models::ChatModel* chat = nullptr;
  models::CmClientActions* actions = nullptr;
  // The guarded clicks run here, not in a card: an action may remove the card that started it.
  runtime::TaskSet* tasks = nullptr;
  std::function<std::string(const std::string&)> translate;
  // The product build: its labels and button look.
  bool product = false;
  // Opens the microphone menu of a running call at a global position (the panel's "Audio input").
  std::function<void(int64_t connId, QPoint at)> microphoneMenu;
  // The product card's window fit: the window's frame, setting it, and the tab state the cards follow.
  std::function<std::optional<QRect>()> windowBounds;
  std::function<void(QRect)> setWindowBounds;
  std::function<runtime::Subscription(std::function<void()>)> listenTabs;
  std::function<void(const std::string&)> debug;
  // The avatars fetched from the web, shared by the window's cards.
  CmAvatarCache* avatars = nullptr;
};

class CmConnectionCard final : public QWidget {
 public:
  CmConnectionCard(CmCardDeps& deps, int64_t clientId, QWidget* parent = nullptr);
  ~CmConnectionCard() override;

  int64_t clientId() const { return client_id_; }
  // The connected seconds the header shows.
  int64_t connectedSeconds() const { return seconds_; }
  // Builds the card again from the client's current record.
  void rebuild();
  // True while the selected tab is this card's client.
  bool active() const;
  // The product card's height fit; null outside the product.
  ReceivingHeightFit* heightFit() const { return fit_.get(); }

  // A card behind the selected tab measures as empty: the page stack would otherwise lay out every card of a
  // reload for its own size, while the window takes its size from the selected card alone. Shown again, the card
  // is measured as usual.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  QWidget* buildHeader(const models::Client& client);
  QWidget* buildProductHeader(const models::Client& client);
  QWidget* buildBoard(const models::Client& client);
  QWidget* buildProductBoard(const models::Client& client);
  std::string statusOf(const models::Client& client) const;
  QWidget* buildPanel(const models::Client& client);
  QWidget* button(const std::string& label, const std::string& shown, const std::string& tone,
                  std::function<void()> onClick);
  void guarded(std::function<void()> action);
  void tick();
  std::string tr(const std::string& key) const;

  CmCardDeps& deps_;
  int64_t client_id_;
  QPointer<QWidget> content_;
  QLabel* time_label_ = nullptr;
  QPointer<widgets::VelmoraSessionHeader> product_header_;
  int64_t seconds_ = 0;
  std::unique_ptr<ReceivingHeightFit> fit_;
  runtime::Subscription tab_changes_;
  runtime::ScopedTimer clock_;
  runtime::Subscription server_changes_;
};

// The chat of the selected client in the connection manager's side page: its messages, oldest at the top, grouped
// by day under separators, each a bubble with its time, and an input line with a send button (Enter sends the
// trimmed text, Shift+Enter breaks the line). The product look adds the "聊天消息" header. Read-only while the
// client is marked disconnected. Messages are plain text.
class CmChatPage final : public QWidget {
 public:
  CmChatPage(CmCardDeps& deps, QWidget* parent = nullptr);
  ~CmChatPage() override;
  QPlainTextEdit* input() const { return input_; }
  QToolButton* sendButton() const { return send_; }
  QListWidget* list() const { return list_; }
  bool readOnly() const;
  void rebuild();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QListWidgetItem* separatorItem(const QDate& day) const;
  void sendInput();

  CmCardDeps& deps_;
  QListWidget* list_ = nullptr;
  QPlainTextEdit* input_ = nullptr;
  QToolButton* send_ = nullptr;
  QLabel* empty_ = nullptr;
  // The rows each shown message has (its own, and a day separator before it), and the last shown message's day.
  std::deque<int> rows_;
  QDate last_day_;
  // What the list shows: the conversation and how many of its messages had been appended then.
  int32_t shown_id_ = -2;
  uint64_t shown_appended_ = 0;
  bool scroll_pending_ = false;
  runtime::Subscription chat_changes_;
  runtime::Subscription server_changes_;
};

}  // namespace velmora::ui::desktop::pages

#pragma once
// The product's screens menu in the session toolbar: the remote computer's screens (switch the view to one, or to
// all), adding a 2048 × 1152 virtual screen and closing one the product added (confirmed first), through the
// session's VelmoraDisplayOperation and the "velmora-display" command. `screenMenuLook` is what the menu shows for
// the session's facts, so the rules are checked without drawing; `VelmoraScreenMenu` draws it and rebuilds on every
// change of the session or of its display operation. UI thread only.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

class QVBoxLayout;

namespace velmora::ui::models {
class FFI;
}

namespace velmora::ui::desktop::widgets {

struct VelmoraScreenChoice {
  int index = 0;
  int64_t displayId = 0;
  int64_t width = 0;   // logical size: the pixel size divided by the scale factor when it exceeds 1
  int64_t height = 0;
  bool owned = false;  // the product added this screen on the peer
  friend bool operator==(const VelmoraScreenChoice&, const VelmoraScreenChoice&) = default;
};

// One choice per display of the peer, in list order.
std::vector<VelmoraScreenChoice> velmoraScreenChoices(const models::PeerInfo& pi);

struct ScreenMenuFacts {
  std::vector<VelmoraScreenChoice> choices;
  int currentDisplay = 0;  // -1: all displays
  std::string platform;
  models::Json platformAdditions = models::Json::object();
  bool busy = false;        // a display request is pending
  bool canModify = true;    // "keyboard" permission and the session open
  bool multiUiSession = false;
  std::optional<int64_t> closing;  // the display id chosen for closing
};

struct ScreenMenuLook {
  std::string header;                  // "N 块可用"
  std::optional<VelmoraScreenChoice> current;
  std::optional<VelmoraScreenChoice> closeTarget;
  std::optional<VelmoraScreenChoice> fallback;
  bool management = false;
  bool workspace = false;
  bool allScreensRow = false;
  std::string confirmation;            // empty when no close is being confirmed
  bool addEnabled = false;
  bool closeEnabled = false;
  std::string info;                    // the information line under the buttons, empty for none
};

ScreenMenuLook screenMenuLook(const ScreenMenuFacts& facts);
// The row's title and subtitle: "屏幕 2 · 虚拟屏", "2048 × 1152 · 竖屏".
std::string screenRowTitle(const VelmoraScreenChoice& choice);
std::string screenRowSubtitle(const VelmoraScreenChoice& choice);

// Sends a request object as the session command `key` ("velmora-display", "velmora-workspace"); ends when the
// core has taken it.
runtime::Task<velmora::Result<void, std::string>> sendVelmoraCommand(std::weak_ptr<models::FFI> ffi, std::string key,
                                                                      models::Json request);
inline runtime::Task<velmora::Result<void, std::string>> sendVelmoraDisplay(std::weak_ptr<models::FFI> ffi,
                                                                             models::Json request) {
  return sendVelmoraCommand(std::move(ffi), "velmora-display", std::move(request));
}

// Builds the request of a menu action ("create" or "remove") with a fresh request id.
models::Json screenMenuRequest(const std::string& action, std::optional<int64_t> closing);

class VelmoraScreenMenu final : public QWidget {
 public:
  static constexpr int kWidth = 344;
  // `onSelect` shows a display (−1: all); `individualWindows` is the toolbar's entry, or null.
  VelmoraScreenMenu(std::shared_ptr<models::FFI> ffi, std::function<void(int)> onSelect, QWidget* individualWindows,
                    QWidget* parent = nullptr);
  ~VelmoraScreenMenu() override;

  const ScreenMenuLook& look() const { return look_; }
  // The workspace control while the peer reports workspaces; null otherwise.
  QWidget* workspaceControl() const { return workspace_.data(); }
  ScreenMenuFacts facts() const;
  // The menu's actions, as its buttons run them.
  void choose(int index);
  void addScreen();
  void chooseClose();
  void cancelClose();
  void confirmClose();

 private:
  void request(const std::string& action);
  void rebuild();

  std::shared_ptr<models::FFI> ffi_;
  std::function<void(int)> on_select_;
  QPointer<QWidget> individual_windows_;
  QPointer<QWidget> workspace_;  // made at the first build that shows it, kept across rebuilds
  std::optional<int64_t> closing_;
  ScreenMenuLook look_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* body_ = nullptr;
  std::vector<runtime::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::widgets

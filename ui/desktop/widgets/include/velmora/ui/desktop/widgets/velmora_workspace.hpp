#pragma once
// Moving between the remote Mac's workspaces from the screens menu: `VelmoraWorkspaceActions` asks for the peer's
// workspace state every 2 s while the menu is shown ("velmora-workspace", answered by "velmora_workspace" with the
// same request id), sends previous / next / overview, and checks that a move really happened: while the replies
// keep the token the move started from it asks again 650 ms after each, and after 3 s it gives up with a lasting
// note. `VelmoraWorkspaceButtons` draws its three buttons and status. UI thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/models/peer_info.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

class QLabel;
class QToolButton;

namespace velmora::ui::models {
class FFI;
}

namespace velmora::ui::desktop::widgets {

inline constexpr const char* kWorkspaceNotMoved = "系统未切换，请检查对方的工作区快捷键设置";
inline constexpr const char* kWorkspaceNoReply = "未收到工作区状态，请检查对方版本或连接";

struct WorkspaceButtonsLook {
  bool previous = false, next = false, overviewExists = false, overview = false;
  std::string previousTip, nextTip, overviewTip;
  std::string status;
};

class VelmoraWorkspaceActions {
 public:
  static constexpr std::chrono::milliseconds kPoll{2000};
  static constexpr std::chrono::milliseconds kRecheck{650};
  static constexpr std::chrono::milliseconds kGiveUp{3000};

  // Starts listening and polling; the first query goes out on the next turn.
  explicit VelmoraWorkspaceActions(std::shared_ptr<models::FFI> ffi);
  ~VelmoraWorkspaceActions();
  VelmoraWorkspaceActions(const VelmoraWorkspaceActions&) = delete;
  VelmoraWorkspaceActions& operator=(const VelmoraWorkspaceActions&) = delete;

  bool supported() const;
  bool allowed() const;
  bool followsSystemShortcuts() const;
  bool moving() const { return move_started_.has_value(); }
  const models::Json& state() const { return state_; }
  WorkspaceButtonsLook look() const;

  void query();
  void move(bool previous);
  void overview();

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

 private:
  void send(const std::string& action);
  void receive(const models::Json& reply);
  void changed();
  void reset();
  void notify();
  void schedulePoll();

  std::shared_ptr<models::FFI> ffi_;
  runtime::Scheduler& scheduler_;
  runtime::ScopedTimer poll_;
  runtime::ScopedTimer recheck_;
  std::optional<std::string> pending_id_;
  std::optional<runtime::TimePoint> sent_at_;
  std::optional<runtime::TimePoint> move_started_;
  std::optional<int> request_display_;
  std::optional<std::string> expected_token_;
  std::optional<std::string> unchanged_token_;
  std::string lasting_note_;
  models::Json state_ = models::Json::object();
  std::string status_ = "正在读取工作区状态";
  runtime::Observable<uint64_t> changes_{0};
  std::vector<runtime::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class VelmoraWorkspaceButtons final : public QWidget {
 public:
  explicit VelmoraWorkspaceButtons(std::shared_ptr<models::FFI> ffi, QWidget* parent = nullptr);
  ~VelmoraWorkspaceButtons() override;
  VelmoraWorkspaceActions& actions() { return actions_; }
  QToolButton* previousButton() const { return previous_; }
  QToolButton* nextButton() const { return next_; }
  QToolButton* overviewButton() const { return overview_; }
  QLabel* statusLabel() const { return status_; }

 private:
  void rebuild();
  VelmoraWorkspaceActions actions_;
  QToolButton* previous_ = nullptr;
  QToolButton* next_ = nullptr;
  QToolButton* overview_ = nullptr;
  QLabel* status_ = nullptr;
  runtime::Subscription changes_;
};

}  // namespace velmora::ui::desktop::widgets

#pragma once
// The shared small views as widgets: the error banner, the powered-by line, the preset-password warning, avatars,
// the unread-count badges, the radio row, and the remote-input block that keeps a remote controller's pointer off
// the settings of the controlled side. Their rules live in ui_common (formatters.hpp, remote_input_block.hpp).

#include <QPixmap>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "velmora/base/result.hpp"
#include "velmora/ui/common/theme_data.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/runtime/task.hpp"

class QLabel;

namespace velmora::ui::bridge {
class ParlaneImpl;
}

namespace velmora::ui::common::views {

using Translate = std::function<std::string(const std::string&)>;

// A tooltip of a text from outside (a peer's or a server's): Qt draws a tooltip that looks like markup as rich
// text, so such a text is escaped and shows as it is.
QString plain_tooltip(const QString& text);

// buildErrorBanner: while not loading and the error is not empty, a centred bar with the info symbol, the
// translated error (selectable, also its tooltip) and a close symbol that runs onClose; 14 below it. Else nothing.
class ErrorBanner : public QWidget {
 public:
  ErrorBanner(const ThemeData& theme, runtime::Observable<std::string>& error, runtime::Observable<bool>& loading,
              std::function<void()> onClose, Translate translate, QWidget* parent = nullptr);
  QLabel* text() const { return text_; }

 private:
  void refresh();
  runtime::Observable<std::string>& error_;
  runtime::Observable<bool>& loading_;
  Translate translate_;
  QLabel* text_;
  runtime::Subscription error_sub_, loading_sub_;
};

// netWorkErrorView: a centred column of the translated "network_error_tip" (left out while the account server's last
// answer carried an error), a "Retry" button that runs `retry` (the user model's refreshCurrentUser), and the
// user model's network error text, selectable, red, size 11. Drawn again when the text changes.
class NetworkErrorView : public QWidget {
 public:
  NetworkErrorView(runtime::Observable<std::string>& networkError, std::function<bool()> lastAnswerHadError,
                   std::function<void()> retry, Translate translate, QWidget* parent = nullptr);
  QLabel* tip() const { return tip_; }
  QLabel* error() const { return error_text_; }

 private:
  void refresh();
  runtime::Observable<std::string>& network_error_;
  std::function<bool()> last_answer_had_error_;
  QLabel* tip_;
  QLabel* error_text_;
  runtime::Subscription subscription_;
};

// loadPowered: none when the built-in option "hide-powered-by-me" is "Y"; else the translated "powered_by_me",
// size 9, underlined, at half opacity, opening `homePage` when clicked; 6 above it.
QWidget* make_powered_line(const std::string& hideOption, Translate translate, std::function<void()> openHomePage,
                           QWidget* parent = nullptr);

// The preset-password warning panel: none unless the built-in option "remove-preset-password-warning" is "N".
QWidget* make_preset_password_panel(const std::string& removeWarningOption, Translate translate, QWidget* parent = nullptr);

// buildPresetPasswordWarning: asks the core whether the password is a preset one; shows a busy text while waiting,
// "Error: " and the failure, or the panel.
class PresetPasswordWarning : public QWidget {
 public:
  PresetPasswordWarning(bridge::ParlaneImpl* core, Translate translate, QWidget* parent = nullptr);
  runtime::Task<void> check();
  // Runs the check as the view's own task (it ends with the view).
  void start() { tasks_.add(check()); }

 private:
  bridge::ParlaneImpl* core_;
  Translate translate_;
  runtime::TaskSet tasks_;
};

// buildAvatarView: a data-URL image at size by size, covering and clipped to `radius` (size / 2 when none);
// `fallback` (may be none) when there is no image or it does not decode. Web addresses are not fetched here: they
// show the fallback too.
QWidget* make_avatar_view(const std::string& avatar, int size, std::optional<double> radius, QWidget* fallback,
                          QWidget* parent = nullptr);

// unreadMessageCountBuilder: a red circle with the count in white; hidden below 1.
QLabel* make_unread_badge(std::optional<int> count, int size = 16, int fontSize = 10, QWidget* parent = nullptr);
// unreadTopRightBuilder: the icon with a 12-wide badge (font 8) at its top-right corner.
QWidget* make_unread_top_right(std::optional<int> count, const QPixmap& icon, QWidget* parent = nullptr);

// getRadio: a radio row, the radio at the trailing end, selected when value equals groupValue.
QWidget* make_radio(const std::string& title, const std::string& value, const std::string& groupValue,
                    std::function<void(const std::string&)> onChanged, QWidget* parent = nullptr);

// buildRemoteBlock: `child` with pointer input absorbed and the keyboard focus kept out while `block` is true,
// under a black layer at half opacity when `mask`. The pointer entering runs `onEnter` (shouldBeBlocked); leaving
// clears the block.
class RemoteBlock : public QWidget {
 public:
  RemoteBlock(runtime::Observable<bool>& block, QWidget* child, bool mask, std::function<void()> onEnter,
              QWidget* parent = nullptr);
  QWidget* shield() const { return shield_; }
  // Laid out as its child is.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void apply(bool blocked);
  runtime::Observable<bool>& block_;
  QWidget* child_;
  QWidget* shield_;
  std::function<void()> on_enter_;
  runtime::Subscription subscription_;
  bool shielded_ = false;
};

// The application coming back to the foreground: `onResumed` runs each time the application becomes active after
// it was not (hidden, inactive or suspended). The watcher is a child of `owner` and goes with it.
class ResumeWatcher : public QObject {
 public:
  ResumeWatcher(QObject* owner, std::function<void()> onResumed);
  // A change of the application's state (QGuiApplication's signal reaches it; tests call it directly).
  void stateChanged(Qt::ApplicationState state);

 private:
  std::function<void()> on_resumed_;
  Qt::ApplicationState last_;
};

// futureBuilder: the view `builder` makes of the future's value once it has one; an empty box before that, and after
// a failure, which goes to `log`. The wait ends with the view.
template <class T>
class FutureView : public QWidget {
 public:
  using Builder = std::function<QWidget*(const T& value, QWidget* parent)>;
  FutureView(runtime::Task<velmora::Result<T, std::string>> future, Builder builder,
             std::function<void(const std::string&)> log, QWidget* parent = nullptr)
      : QWidget(parent), builder_(std::move(builder)), log_(std::move(log)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tasks_.add(wait(std::move(future)));
  }
  // The view made of the value; null while waiting and after a failure.
  QWidget* built() const { return built_; }

 private:
  runtime::Task<void> wait(runtime::Task<velmora::Result<T, std::string>> future) {
    velmora::Result<T, std::string> result = co_await std::move(future);
    if (!result) {
      if (log_) log_(result.error());
      co_return;
    }
    if (!builder_) co_return;
    built_ = builder_(*result, this);
    if (built_ != nullptr) layout()->addWidget(built_);
  }

  Builder builder_;
  std::function<void(const std::string&)> log_;
  QWidget* built_ = nullptr;
  runtime::TaskSet tasks_;
};

}  // namespace velmora::ui::common::views

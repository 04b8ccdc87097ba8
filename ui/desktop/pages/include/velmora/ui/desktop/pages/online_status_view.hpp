#pragma once
// The connection page's online-status strip: a dot and a message for the service status (stopped, connecting, not
// ready, ready), the "Start service" link while the service is stopped and the server-setup hint while this device
// is ready on the public server. It follows the status the window's poll stores. UI thread only.

#include <QWidget>
#include <functional>
#include <string>

#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/runtime/observable.hpp"

class QLabel;

namespace velmora::ui::desktop::pages {

enum class StatusDot { orange, green, red };

struct StatusStripLook {
  StatusDot dot = StatusDot::red;
  std::string message;  // translation key
  bool startLink = false;
  bool setupHint = false;
};

// What the strip shows: a stopped service wins over the core's status; the setup hint only on the public server
// while ready, never in an incoming-only build.
StatusStripLook status_strip_look(bool svcStopped, models::SvcStatus status, bool usingPublicServer,
                                  bool incomingOnly);

class OnlineStatusView final : public QWidget {
  Q_OBJECT

 public:
  struct Deps {
    runtime::Observable<bool>* svcStopped = nullptr;
    runtime::Observable<models::SvcStatus>* status = nullptr;
    runtime::Observable<bool>* usingPublicServer = nullptr;
    bool incomingOnly = false;
    std::function<std::string(const std::string&)> translate;
    std::function<void()> startService;
    std::function<void()> openServerPlans;
    // Told each time the message is built.
    std::function<void()> onSvcStatusChanged;
  };
  explicit OnlineStatusView(Deps deps, QWidget* parent = nullptr);

  const StatusStripLook& look() const { return look_; }
  QLabel* message() const { return message_; }
  QLabel* startLink() const { return start_; }
  QLabel* setupHint() const { return setup_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  std::string label_of(const std::string& key) const { return deps_.translate ? deps_.translate(key) : key; }

  Deps deps_;
  StatusStripLook look_;
  QWidget* dot_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* start_ = nullptr;
  QLabel* setup_ = nullptr;
  runtime::Subscription stopped_, status_, public_;
};

}  // namespace velmora::ui::desktop::pages

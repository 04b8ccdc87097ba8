#include "velmora/platform/ui_engine/display_wakelock.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace velmora::platform::ui_engine {

namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";

QDBusMessage screen_saver_call(const char* method) {
  return QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                        QString::fromLatin1(kInterface), QString::fromLatin1(method));
}

void send_uninhibit(uint cookie) {
  QDBusMessage message = screen_saver_call("UnInhibit");
  message << cookie;
  QDBusConnection::sessionBus().send(message);
}

// Every call goes out without waiting on the UI thread: a blocking call (and QDBusInterface's introspection) held a
// window up to 25 s for each switch while a screen saver did not answer. The answer to Inhibit is read when it
// comes; the state it needs lives as long as the call, so a cookie granted after the display was let go, or after
// the facility went with its window, is given back instead of holding the display awake for the rest of the process.
class SessionBusScreenSaver final : public KeepDisplayAwake {
 public:
  SessionBusScreenSaver() : state_(std::make_shared<State>()) {}
  ~SessionBusScreenSaver() override {
    state_->wanted = false;
    release();
  }

  bool inhibit(const std::string& application, const std::string& reason) override {
    state_->wanted = true;
    state_->refused = false;
    if (state_->cookie || state_->asking) return true;
    QDBusMessage message = screen_saver_call("Inhibit");
    message << QString::fromStdString(application) << QString::fromStdString(reason);
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(message);
    state_->asking = true;
    auto* watcher = new QDBusPendingCallWatcher(call);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [state = state_](QDBusPendingCallWatcher* done) {
                       state->asking = false;
                       QDBusPendingReply<uint> reply = *done;
                       done->deleteLater();
                       if (reply.isError()) {
                         // Not held: whoever still wants the display awake learns it and may ask again.
                         state->refused = state->wanted;
                         return;
                       }
                       if (state->wanted) {
                         state->cookie = reply.value();
                       } else {
                         send_uninhibit(reply.value());
                       }
                     });
    return true;
  }
  void release() override {
    state_->wanted = false;
    if (!state_->cookie) return;
    send_uninhibit(*state_->cookie);
    state_->cookie.reset();
  }
  std::string name() const override { return "org.freedesktop.ScreenSaver"; }
  bool held() const override { return state_->cookie.has_value(); }
  bool refused() const override { return state_->refused; }

 private:
  struct State {
    bool wanted = false;  // the display is to be kept awake
    bool asking = false;  // an Inhibit is out and not answered yet
    bool refused = false;  // the last Inhibit, still wanted, was answered with an error
    std::optional<uint> cookie;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<KeepDisplayAwake> session_bus_screen_saver() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr) return nullptr;
  if (!bus.interface()->isServiceRegistered(QString::fromLatin1(kService)).value()) return nullptr;
  return std::make_unique<SessionBusScreenSaver>();
}

DisplayWakelockPlugin::DisplayWakelockPlugin() : facility_(session_bus_screen_saver()) {
  if (!facility_) facility_ = std::make_unique<RecordingKeepDisplayAwake>();
}

DisplayWakelockPlugin::~DisplayWakelockPlugin() {
  if (enabled_) facility_->release();
}

void DisplayWakelockPlugin::set_enabled(bool on) {
  const bool was = enabled();
  enabled_ = on;
  if (on == was) return;
  if (on) {
    facility_->inhibit("Velmora", "a remote session is open");
  } else {
    facility_->release();
  }
}

}  // namespace velmora::platform::ui_engine

#include "ui_engine/display_wakelock.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>

namespace ui_engine {

namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";

class SessionBusScreenSaver final : public KeepDisplayAwake {
 public:
  bool inhibit(const std::string& application, const std::string& reason) override {
    if (cookie_) return true;
    QDBusInterface saver(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                         QDBusConnection::sessionBus());
    QDBusReply<uint> reply =
        saver.call(QStringLiteral("Inhibit"), QString::fromStdString(application), QString::fromStdString(reason));
    if (!reply.isValid()) return false;
    cookie_ = reply.value();
    return true;
  }
  void release() override {
    if (!cookie_) return;
    QDBusInterface saver(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                         QDBusConnection::sessionBus());
    saver.call(QStringLiteral("UnInhibit"), *cookie_);
    cookie_.reset();
  }
  std::string name() const override { return "org.freedesktop.ScreenSaver"; }

 private:
  std::optional<uint> cookie_;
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
  if (on == enabled_) return;
  enabled_ = on;
  if (on) {
    facility_->inhibit("Velmora", "a remote session is open");
  } else {
    facility_->release();
  }
}

}  // namespace ui_engine

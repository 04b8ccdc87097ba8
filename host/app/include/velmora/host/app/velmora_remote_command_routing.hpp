#pragma once
// Command-key routing: while a remote session is shown in a window, the user's Command shortcuts (the Super key
// here) belong to the remote computer. Each window may hold one route; a process-wide key filter, installed with
// the first route, hands every Command key-down of a routed key window to that window's engine before shortcuts
// and menus see it. The voice shortcut keeps its combination local while all of its keys are held. A key whose
// press was routed has its release routed too, so that no key stays down on either side. Main thread only.

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "velmora/host/channel/host_services.hpp"
#include "velmora/host/platform/key_state.hpp"

class QKeyEvent;

namespace velmora::platform::ui_engine {
class EngineView;
}

namespace velmora::host {

class VelmoraRemoteCommandRouting final : public QObject, public CommandRoutingService {
 public:
  // `keys` must outlive the routing.
  explicit VelmoraRemoteCommandRouting(KeyState& keys);
  ~VelmoraRemoteCommandRouting() override;

  void set(QWidget* window, const std::string& owner, bool enabled, bool voice_enabled,
           const std::string& voice_json) override;

  struct Route {
    std::string owner;
    std::vector<std::uint16_t> voice;
  };
  // The route of `window`, or null.
  const Route* route(const QWidget* window) const;
  bool monitor_installed() const { return monitor_installed_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Where a routed key goes: the engine view of the window, or null when the event is not to be routed.
  velmora::platform::ui_engine::EngineView* route_target(QObject* receiver, const QKeyEvent& key) const;
  bool voice_held(const Route& route, const QKeyEvent& key) const;
  // Hands `key` to the engine (its focused widget, else its root widget, else the view itself).
  void deliver(velmora::platform::ui_engine::EngineView& view, QKeyEvent& key);

  KeyState& keys_;
  std::map<const QWidget*, Route> routes_;
  std::map<const QWidget*, QMetaObject::Connection> window_destroyed_;
  bool monitor_installed_ = false;
  // Key presses that went to an engine, by native key code, until their release follows them there.
  std::map<std::uint32_t, QPointer<velmora::platform::ui_engine::EngineView>> routed_keys_;
  // The engine a routed event is being handed to, so that the filter lets it pass there and nowhere else.
  velmora::platform::ui_engine::EngineView* delivering_to_ = nullptr;
};

}  // namespace velmora::host

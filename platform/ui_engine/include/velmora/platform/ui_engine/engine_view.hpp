#pragma once
// One window's UI engine and its view (the engine view controller of the host): a scheduler on Qt's loop, the
// window's messenger and UiInstance, the root widget that the UI code hands over, and the plug-ins that the host
// registered. The UI code's entry runs on the first turn of the event loop after the view was made, so that the
// host has installed its channels and plug-ins by then (it does so right after creating the view).

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/platform/ui_engine/plugin.hpp"
#include "velmora/platform/ui_engine/runtime.hpp"
#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"
#include "velmora/ui/runtime/ui_instance.hpp"

namespace velmora::platform::ui_engine {

class EngineView;
class ManagedWindow;

// The engine's lifecycle channel: the host tells the engine whether its window is the key window
// ("AppLifecycleState.resumed") or only visible ("AppLifecycleState.inactive"), as the method of a call whose
// reply nobody awaits. The engine keeps drawing: it records the state and repaints.
inline constexpr std::string_view kLifecycleChannelName = "velmora.engine/lifecycle";

// The UI code's entry point: runs once per engine with the engine's launch arguments.
using EngineEntry = std::function<void(EngineView& view, const std::vector<std::string>& arguments)>;

// What a plug-in or the host gets from the engine under one registration key.
class PluginRegistrar {
 public:
  PluginRegistrar(EngineView& view, std::string key) : view_(&view), key_(std::move(key)) {}

  const std::string& key() const { return key_; }
  // The engine's messenger; the host's handlers sit on its host end.
  runtime::Messenger& messenger() const;
  // The engine's view, or null once it is gone. Its window is read at the time of each use.
  EngineView* view() const { return view_.data(); }

  // Registers a plug-in with the engine: the UI code finds it as a T in its object registry.
  template <class T>
  void add_plugin(std::shared_ptr<T> plugin);

 private:
  QPointer<EngineView> view_;
  std::string key_;
};

class EngineView : public QWidget {
  Q_OBJECT

 public:
  EngineView(EngineEntry entry, std::vector<std::string> arguments, QWidget* parent = nullptr);
  ~EngineView() override;

  runtime::UiInstance& ui() { return *ui_; }
  runtime::Messenger& messenger() { return *messenger_; }
  runtime::QtScheduler& scheduler() { return *scheduler_; }
  const std::vector<std::string>& launch_arguments() const { return arguments_; }

  // Takes the UI's root widget (replacing and deleting an earlier one). UI thread only.
  void set_root_widget(QWidget* root);
  QWidget* root_widget() const { return root_.data(); }

  PluginRegistrar registrar(std::string key);
  const std::vector<std::string>& registrar_keys() const { return registrar_keys_; }

  // Kinds of the registered plug-ins, in registration order.
  const std::vector<PluginKind>& plugin_kinds() const { return plugin_kinds_; }
  bool has_plugin(PluginKind kind) const;

  // The managed window that holds this view, or null when the view is in none.
  ManagedWindow* host_window() const;

  // The last state the host sent on the lifecycle channel, empty before the first.
  const std::string& lifecycle_state() const { return lifecycle_state_; }
  int lifecycle_messages() const { return lifecycle_messages_; }

 private:
  friend class PluginRegistrar;
  void record_plugin(PluginKind kind) { plugin_kinds_.push_back(kind); }

  std::vector<std::string> arguments_;
  std::unique_ptr<runtime::QtScheduler> scheduler_;
  std::unique_ptr<runtime::Messenger> messenger_;
  std::unique_ptr<runtime::UiInstance> ui_;
  QPointer<QWidget> root_;
  std::vector<std::string> registrar_keys_;
  std::vector<PluginKind> plugin_kinds_;
  std::string lifecycle_state_;
  int lifecycle_messages_ = 0;
};

template <class T>
void PluginRegistrar::add_plugin(std::shared_ptr<T> plugin) {
  if (!view_) return;
  const PluginKind kind = plugin->kind();
  view_->ui().registry().put<T>(std::move(plugin), plugin_kind_name(kind), /*permanent=*/true);
  view_->record_plugin(kind);
}

// The plug-in of type T registered with the window's engine (found under its kind's name), or null.
template <class T>
std::shared_ptr<T> find_plugin(runtime::UiInstance& ui, PluginKind kind) {
  return ui.registry().find<T>(plugin_kind_name(kind));
}

}  // namespace velmora::platform::ui_engine

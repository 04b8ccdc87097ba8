#pragma once
// The custom-cursor plug-in: cursors registered by name from a PNG with its hot spot, shown by name over the part
// of the window the pointer last entered, and deleted. It answers the method channel "ui_custom_cursor" on the
// host end of its engine's messenger:
//   "createCustomCursor" {"name", "buffer" (PNG bytes), "width", "height", "hotX", "hotY"} -> the name
//   "setCustomCursor"    {"name"}  (an unknown name is an error)
//   "deleteCustomCursor" {"name"}
// UI thread only.

#include <QCursor>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <map>
#include <optional>
#include <string>

#include "velmora/platform/ui_engine/plugin.hpp"
#include "velmora/ui/runtime/method_channel.hpp"

namespace velmora::platform::ui_engine {

namespace runtime = velmora::ui::runtime;

inline constexpr const char* kCustomCursorChannel = "ui_custom_cursor";

class CustomCursorPlugin final : public QObject, public Plugin {
 public:
  // Answers on `messenger`'s host end; the cursors are shown inside `window` (its widgets' own cursors).
  CustomCursorPlugin(runtime::Messenger& messenger, QWidget* window);
  ~CustomCursorPlugin() override;
  PluginKind kind() const override { return PluginKind::kCustomCursor; }

  runtime::Reply handle(const runtime::MethodCall& call);
  std::optional<QCursor> cursor(const std::string& name) const;
  // The name shown last, and the widget it was set on (null when the pointer had entered none).
  const std::string& shownName() const { return shown_; }
  QWidget* shownOn() const { return shown_on_.data(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  runtime::Messenger& messenger_;
  QPointer<QWidget> window_;
  QPointer<QWidget> hovered_;
  QPointer<QWidget> shown_on_;
  std::map<std::string, QCursor> cursors_;
  std::string shown_;
};

}  // namespace velmora::platform::ui_engine

/*
 * Keeps named cursors built from PNG bytes and puts one on the widget under the pointer, driven by
 * method calls on the custom cursor channel. An application-wide event filter records in hovered_
 * the widget of this window that the pointer entered last. A create call stores a cursor under its
 * name, and a later set call applies it to that widget, so a name must be created before it can be
 * set.
 */
#include "velmora/platform/ui_engine/custom_cursor.hpp"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QPixmap>

namespace velmora::platform::ui_engine {

namespace {

std::optional<std::string> text_at(const runtime::Value& arguments, const char* key) {
  const runtime::Value* value = arguments.find(key);
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// Takes a double or an integer and gives 0 for a missing key or another type, so a hotspot left
// out lies at the image's top left corner.
double number_at(const runtime::Value& arguments, const char* key) {
  const runtime::Value* value = arguments.find(key);
  if (value == nullptr) return 0;
  if (const double* d = value->as_double()) return *d;
  if (const std::int64_t* i = value->as_int()) return static_cast<double>(*i);
  return 0;
}

}  // namespace

CustomCursorPlugin::CustomCursorPlugin(runtime::Messenger& messenger, QWidget* window)
    : messenger_(messenger), window_(window) {
  messenger_.set_handler(runtime::MessengerEnd::kHost, kCustomCursorChannel,
                         [this](const runtime::MethodCall& call, runtime::ReplySink reply) {
                           reply.send(handle(call));
                         });
  // The pointer's place inside the window: the widget it entered last takes the cursor shown.
  if (qApp != nullptr) qApp->installEventFilter(this);
}

CustomCursorPlugin::~CustomCursorPlugin() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
  // The handler captured this, so an empty one replaces it before the object is gone.
  messenger_.set_handler(runtime::MessengerEnd::kHost, kCustomCursorChannel, {});
}

bool CustomCursorPlugin::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Enter && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    // Comparing top-level windows keeps a widget of another window, such as a dialog, from
    // becoming the target.
    if (!window_.isNull() && widget->window() == window_->window()) hovered_ = widget;
  }
  // False lets the event go on to its receiver; true would swallow it for the whole application.
  return false;
}

std::optional<QCursor> CustomCursorPlugin::cursor(const std::string& name) const {
  auto found = cursors_.find(name);
  if (found == cursors_.end()) return std::nullopt;
  return found->second;
}

runtime::Reply CustomCursorPlugin::handle(const runtime::MethodCall& call) {
  const std::optional<std::string> name = text_at(call.arguments, "name");
  if (!name || name->empty()) return runtime::Reply::error("INVALID_ARGUMENT", "a cursor needs a name");
  if (call.method == "createCustomCursor") {
    const std::optional<std::string> png = text_at(call.arguments, "buffer");
    QImage image;
    if (!png || !image.loadFromData(reinterpret_cast<const uchar*>(png->data()), static_cast<int>(png->size()), "PNG")) {
      return runtime::Reply::error("INVALID_ARGUMENT", "the cursor " + *name + " is not a PNG image");
    }
    // A cursor already stored under this name is replaced, but a widget showing the old one keeps
    // it until the next set call. Fractions of the hotspot are cut off: 7.9 becomes 7.
    cursors_[*name] = QCursor(QPixmap::fromImage(image), static_cast<int>(number_at(call.arguments, "hotX")),
                              static_cast<int>(number_at(call.arguments, "hotY")));
    return runtime::Reply::success(runtime::Value(*name));
  }
  if (call.method == "deleteCustomCursor") {
    // Erasing an unknown name does nothing, so the call succeeds then too.
    cursors_.erase(*name);
    return runtime::Reply::success();
  }
  if (call.method == "setCustomCursor") {
    auto found = cursors_.find(*name);
    if (found == cursors_.end()) return runtime::Reply::error("NOT_FOUND", "no cursor " + *name);
    shown_ = *name;
    shown_on_ = hovered_;
    // Before a widget was entered, or after the hovered one was destroyed, no cursor changes, yet
    // the call still succeeds.
    if (!hovered_.isNull()) hovered_->setCursor(found->second);
    return runtime::Reply::success();
  }
  return runtime::Reply::not_implemented();
}

}  // namespace velmora::platform::ui_engine

#pragma once
// Pointer events of a window as the engine hands them to the UI code: the device, the held buttons (bits 1 primary,
// 2 secondary, 4 middle, 8 back, 16 forward), the position in logical pixels of the widget that took the event, a
// wheel's scroll delta, and a trackpad gesture's pan step and scale. A button pressed or released while another is
// held arrives as a move with the new buttons; the release of the last one as an up carrying the buttons it ends.
// A touchpad's scrolling becomes a pan gesture, a native zoom gesture its pinch. UI thread only.

#include <QEvent>
#include <QPointF>
#include <cstdint>
#include <optional>

namespace velmora::platform::ui_engine {

enum class EnginePointerDevice { mouse, touch, trackpad, stylus, unknown };
enum class EnginePointerPhase { down, move, up, hover, cancel, signal, panZoomStart, panZoomUpdate, panZoomEnd };

struct EnginePointerEvent {
  EnginePointerPhase phase = EnginePointerPhase::hover;
  EnginePointerDevice device = EnginePointerDevice::mouse;
  int64_t buttons = 0;
  QPointF position;
  // Positive towards the bottom and the right: a wheel turned towards the user scrolls down.
  QPointF scrollDelta;
  QPointF panDelta;
  double scale = 1.0;
};

class PointerEventMapper {
 public:
  // The engine event of a Qt mouse, wheel or native gesture event; none for the others and for events that carry
  // nothing (a touchpad's momentum phase, a gesture kind without a meaning here).
  std::optional<EnginePointerEvent> map(const QEvent& event);
  // The buttons held as the mapper last saw them.
  int64_t buttons() const { return buttons_; }

 private:
  int64_t buttons_ = 0;
  double pinch_scale_ = 1.0;
  bool touchpad_scrolling_ = false;
};

}  // namespace velmora::platform::ui_engine

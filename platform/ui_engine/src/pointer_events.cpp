#include "velmora/platform/ui_engine/pointer_events.hpp"

#include <QGuiApplication>
#include <QInputDevice>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWheelEvent>

namespace velmora::platform::ui_engine {

namespace {

// Qt's button values are the engine's bits for the five buttons the peer knows.
int64_t button_bits(Qt::MouseButtons buttons) {
  return static_cast<int64_t>(buttons.toInt()) &
         (Qt::LeftButton | Qt::RightButton | Qt::MiddleButton | Qt::BackButton | Qt::ForwardButton);
}

EnginePointerDevice device_of(const QPointerEvent& event) {
  const QInputDevice* device = event.device();
  if (device == nullptr) return EnginePointerDevice::mouse;
  switch (device->type()) {
    case QInputDevice::DeviceType::Mouse: return EnginePointerDevice::mouse;
    case QInputDevice::DeviceType::TouchScreen: return EnginePointerDevice::touch;
    case QInputDevice::DeviceType::TouchPad: return EnginePointerDevice::trackpad;
    case QInputDevice::DeviceType::Stylus:
    case QInputDevice::DeviceType::Airbrush:
    case QInputDevice::DeviceType::Puck: return EnginePointerDevice::stylus;
    default: return EnginePointerDevice::unknown;
  }
}

// Qt's X platform turns a wheel's axes round while Alt is held (its own widgets scroll sideways so): turned back, the
// peer gets the wheel the hand turned, a vertical one as vertical (a wheel message carries no Alt to undo it by).
QPoint wheel_axes(const QWheelEvent& wheel, QPoint delta) {
  static const bool x_platform = QGuiApplication::platformName() == QStringLiteral("xcb");
  return x_platform && wheel.modifiers().testFlag(Qt::AltModifier) ? delta.transposed() : delta;
}

}  // namespace

std::optional<EnginePointerEvent> PointerEventMapper::map(const QEvent& event) {
  EnginePointerEvent out;
  switch (event.type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove: {
      const auto& mouse = static_cast<const QMouseEvent&>(event);
      // Mouse events synthesized from touches come again as the touches themselves.
      if (mouse.source() != Qt::MouseEventNotSynthesized) return std::nullopt;
      out.device = device_of(mouse) == EnginePointerDevice::unknown ? EnginePointerDevice::mouse : device_of(mouse);
      out.position = mouse.position();
      const int64_t now = button_bits(mouse.buttons());
      const int64_t before = buttons_;
      buttons_ = now;
      if (event.type() == QEvent::MouseMove) {
        out.phase = now == 0 && before == 0 ? EnginePointerPhase::hover : EnginePointerPhase::move;
        out.buttons = now;
        if (now == 0 && before != 0) {
          // The release was missed (outside the window): the held buttons end here.
          out.phase = EnginePointerPhase::up;
          out.buttons = before;
        }
      } else if (event.type() == QEvent::MouseButtonRelease) {
        out.phase = now == 0 ? EnginePointerPhase::up : EnginePointerPhase::move;
        out.buttons = now == 0 ? before : now;
        if (now == 0 && before == 0) out.buttons = button_bits(mouse.button());
      } else {
        out.phase = before == 0 ? EnginePointerPhase::down : EnginePointerPhase::move;
        out.buttons = now;
        if (event.type() == QEvent::MouseButtonDblClick && before == now) return std::nullopt;  // the press came
      }
      if (out.buttons == 0 && out.phase != EnginePointerPhase::hover) return std::nullopt;  // a button we do not pass
      return out;
    }
    case QEvent::Wheel: {
      const auto& wheel = static_cast<const QWheelEvent&>(event);
      out.position = wheel.position();
      const bool touchpad = device_of(wheel) == EnginePointerDevice::trackpad || wheel.phase() != Qt::NoScrollPhase;
      if (!touchpad) {
        out.phase = EnginePointerPhase::signal;
        out.device = EnginePointerDevice::mouse;
        out.scrollDelta = -QPointF(wheel_axes(wheel, wheel.angleDelta()));
        return out;
      }
      out.device = EnginePointerDevice::trackpad;
      switch (wheel.phase()) {
        case Qt::ScrollBegin:
          touchpad_scrolling_ = true;
          out.phase = EnginePointerPhase::panZoomStart;
          return out;
        case Qt::ScrollEnd:
          if (!touchpad_scrolling_) return std::nullopt;
          touchpad_scrolling_ = false;
          out.phase = EnginePointerPhase::panZoomEnd;
          return out;
        case Qt::ScrollMomentum:
          return std::nullopt;  // the model continues a swipe itself
        default:
          break;
      }
      out.phase = EnginePointerPhase::panZoomUpdate;
      out.panDelta = wheel.pixelDelta().isNull() ? QPointF(wheel_axes(wheel, wheel.angleDelta())) / 8.0
                                                 : QPointF(wheel_axes(wheel, wheel.pixelDelta()));
      out.scale = 1.0;
      return out;
    }
    case QEvent::NativeGesture: {
      const auto& gesture = static_cast<const QNativeGestureEvent&>(event);
      out.device = EnginePointerDevice::trackpad;
      out.position = gesture.position();
      switch (gesture.gestureType()) {
        case Qt::BeginNativeGesture:
          pinch_scale_ = 1.0;
          out.phase = EnginePointerPhase::panZoomStart;
          return out;
        case Qt::ZoomNativeGesture:
          pinch_scale_ += gesture.value();
          out.phase = EnginePointerPhase::panZoomUpdate;
          out.scale = pinch_scale_;
          return out;
        case Qt::PanNativeGesture:
          out.phase = EnginePointerPhase::panZoomUpdate;
          out.panDelta = gesture.delta();
          out.scale = pinch_scale_;
          return out;
        case Qt::EndNativeGesture:
          out.phase = EnginePointerPhase::panZoomEnd;
          out.scale = pinch_scale_;
          pinch_scale_ = 1.0;
          return out;
        default:
          return std::nullopt;
      }
    }
    default:
      return std::nullopt;
  }
}

}  // namespace velmora::platform::ui_engine

#include "velmora/ui/desktop/widgets/remote_toolbar/monitor_switch.hpp"

#include <QColor>
#include <QFont>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/same_tab_display.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/shared_states.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

// The shown display as the per-peer state has it (the peer information's when the state is not there yet).
int current_display(models::FFI& ffi) {
  if (auto state = models::CurrentDisplayState::find(ffi.context().registry, ffi.id())) return state->get();
  return ffi.ffiModel().pi.currentDisplay;
}

void show_display(models::FFI& ffi, int index, bool updateCursorPos) {
  const models::PeerInfo& pi = ffi.ffiModel().pi;
  if (opensInOwnWindow(ffi)) {
    if (ffi.context().window.openMonitorInNewTabOrWindow) {
      ffi.context().window.openMonitorInNewTabOrWindow(index, ffi.id(), static_cast<int>(pi.displayCount()), std::nullopt);
    }
    return;
  }
  models::openMonitorInTheSameTab(index, ffi, pi, true, updateCursorPos);
}

}  // namespace

std::string MonitorCycle::label() const { return inRange() ? std::to_string(current + 1) : "*"; }

std::string MonitorCycle::tooltip(const std::string& switchText) const {
  return switchText + " (" + label() + "/" + std::to_string(total) + ")";
}

std::optional<int> MonitorCycle::nextTarget() const {
  if (total <= 1) return std::nullopt;
  const int from = inRange() ? current : -1;
  return ((from + 1) % total + total) % total;
}

MonitorCycle monitorCycle(models::FFI& ffi) {
  return MonitorCycle{static_cast<int>(ffi.ffiModel().pi.displayCount()), current_display(ffi)};
}

void monitorCycleNext(models::FFI& ffi) {
  const std::optional<int> target = monitorCycle(ffi).nextTarget();
  if (!target) return;
  show_display(ffi, *target, false);
}

bool opensInOwnWindow(models::FFI& ffi) {
  if (!ffi.ffiModel().pi.multiUiSession) return false;
  bridge::ParlaneImpl* core = ffi.context().core();
  if (core == nullptr) return false;
  auto setting = core->sessionGetDisplaysAsIndividualWindows(ffi.sessionId());
  return setting && setting->value_or(std::string()) == "Y";
}

void monitorPressed(models::FFI& ffi, int index, bool rowMode, const std::function<void()>& dismissMenu) {
  if (!rowMode && dismissMenu) dismissMenu();
  if (index == current_display(ffi)) return;
  show_display(ffi, index, !rowMode);
}

int monitorMenuQuarterTurns(ToolbarEdge edge) {
  if (edge == ToolbarEdge::right) return 3;
  if (edge == ToolbarEdge::left) return 1;
  return 0;
}

DisplayMap displayMap(const std::vector<models::Display>& displays, int current) {
  DisplayMap map;
  if (displays.empty()) return map;
  double left = displays.front().x, top = displays.front().y;
  double right = left, bottom = top;
  auto scaled = [](const models::Display& d) {
    const double s = d.scale > 1.0 ? d.scale : 1.0;
    return std::pair<double, double>{std::trunc(static_cast<double>(d.width) / s),
                                     std::trunc(static_cast<double>(d.height) / s)};
  };
  for (const models::Display& d : displays) {
    const auto [w, h] = scaled(d);
    left = std::min(left, d.x);
    top = std::min(top, d.y);
    right = std::max(right, d.x + w);
    bottom = std::max(bottom, d.y + h);
  }
  const double rect_w = right - left;
  const double rect_h = bottom - top;
  // A rectangle without area has no factor to draw with.
  if (!(rect_w > 0) || !(rect_h > 0)) return map;
  const double f = 32.0 / rect_h * 0.75;
  const double m = (32.0 - rect_h * f) * 0.5;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const models::Display& d = displays[i];
    const auto [w, h] = scaled(d);
    DisplayMapBox box;
    box.width = w * f;
    box.height = h * f;
    box.left = (d.x - left) * f + m;
    box.top = (d.y - top) * f + m;
    box.fontSize = 0.65 * std::min(box.width, box.height);
    box.number = static_cast<int>(i) + 1;
    box.current = static_cast<int>(i) == current;
    map.boxes.push_back(box);
  }
  map.width = rect_w * f + 2 * m;
  map.height = rect_h * f + 2 * m;
  return map;
}

QPixmap drawDisplayMap(const DisplayMap& map, common::Argb currentFill, common::Argb inactive) {
  if (map.width <= 0) return QPixmap();
  const int width = static_cast<int>(std::ceil(map.width));
  QPixmap pixmap(std::max(width, 1), 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Centred over the band of 32.
  const double shift = (32.0 - map.height) / 2;
  for (const DisplayMapBox& box : map.boxes) {
    const QRectF r(box.left, box.top + shift, box.width, box.height);
    painter.setPen(QPen(QColor(Qt::gray), 1));
    painter.setBrush(box.current ? QColor::fromRgba(currentFill) : QColor(Qt::white));
    painter.drawRect(r);
    if (box.fontSize >= 1) {
      QFont font = painter.font();
      font.setBold(true);
      font.setPixelSize(std::max(1, static_cast<int>(std::lround(box.fontSize))));
      painter.setFont(font);
      painter.setPen(box.current ? QColor(Qt::white) : QColor::fromRgba(inactive));
      painter.drawText(r, Qt::AlignCenter, QString::number(box.number));
    }
  }
  return pixmap;
}

}  // namespace velmora::ui::desktop::widgets

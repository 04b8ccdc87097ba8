#include "velmora/ui/desktop/widgets/remote_toolbar/collapse_transition.hpp"

#include <QPainter>
#include <algorithm>

namespace velmora::ui::desktop::widgets {

namespace {

double ease_out_cubic(double t) { return 1 - (1 - t) * (1 - t) * (1 - t); }
double ease_in_cubic(double t) { return t * t * t; }

}  // namespace

CollapseFrame collapseFrameAt(double progress) {
  const double t = std::clamp(progress, 0.0, 1.0);
  const double in = ease_out_cubic(t);
  return CollapseFrame{1 - ease_in_cubic(t), in, -0.08 * (1 - in), in};
}

CollapseTransition::CollapseTransition(runtime::Scheduler& scheduler, QWidget* page)
    : QWidget(page), scheduler_(scheduler) {
  setObjectName(QStringLiteral("ToolbarCollapseTransition"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  hide();
}

double CollapseTransition::progress() const {
  if (!running_) return 1;
  if (duration_.count() <= 0) return 1;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(scheduler_.now() - started_);
  return std::clamp(static_cast<double>(elapsed.count()) / static_cast<double>(duration_.count()), 0.0, 1.0);
}

void CollapseTransition::start(QPixmap outgoing, QRect outgoingPlace, std::function<std::pair<QPixmap, QRect>()> incoming,
                               std::chrono::milliseconds duration, std::function<void(double)> onStep,
                               std::function<void()> onFinished) {
  finish();
  outgoing_ = std::move(outgoing);
  outgoing_place_ = outgoingPlace;
  incoming_ = std::move(incoming);
  on_step_ = std::move(onStep);
  on_finished_ = std::move(onFinished);
  duration_ = duration;
  started_ = scheduler_.now();
  running_ = true;
  step();
}

void CollapseTransition::finish() {
  if (!running_) return;
  running_ = false;
  timer_ = runtime::ScopedTimer();
  hide();
  outgoing_ = QPixmap();
  incoming_ = nullptr;
  std::function<void(double)> stepped = std::move(on_step_);
  std::function<void()> finished = std::move(on_finished_);
  on_step_ = nullptr;
  on_finished_ = nullptr;
  if (stepped) stepped(1);
  if (finished) finished();
}

void CollapseTransition::step() {
  if (!running_) return;
  const double p = progress();
  if (on_step_) on_step_(collapseFrameAt(p).turn);
  if (p >= 1) {
    finish();
    return;
  }
  // Over both places and the incoming content's slide.
  const auto [picture, place] = incoming_ ? incoming_() : std::pair<QPixmap, QRect>();
  QRect area = outgoing_place_.united(place.translated(0, -(place.height() * 8 + 99) / 100));
  if (parentWidget() != nullptr) area &= parentWidget()->rect();
  setGeometry(area);
  show();
  raise();
  update();
  timer_ = runtime::ScopedTimer(scheduler_.post_after(kFrame, [this] { step(); }));
}

void CollapseTransition::paintEvent(QPaintEvent*) {
  if (!running_) return;
  const CollapseFrame f = frame();
  QPainter painter(this);
  painter.setOpacity(f.outgoingOpacity);
  painter.drawPixmap(outgoing_place_.topLeft() - pos(), outgoing_);
  if (!incoming_) return;
  const auto [picture, place] = incoming_();
  painter.setOpacity(f.incomingOpacity);
  painter.drawPixmap(QPointF(place.topLeft() - pos()) + QPointF(0, f.incomingOffset * place.height()), picture);
}

}  // namespace velmora::ui::desktop::widgets

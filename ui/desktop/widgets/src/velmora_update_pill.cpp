/*
 * Turns the update state reported by the host into a small clickable pill that grows in and
 * shrinks away. read() asks the host, show_state() runs the reply through updatePillContent() and
 * drives the presence animation, and paintEvent() draws the result. Reads start from the
 * constructor, a one-second clock, a change of the shared checks counter, and activate() once the
 * host has taken a click. Replies arrive in coroutines that can outlast the widget, so read() and
 * activate() test the alive flag before touching members again.
 */
#include "velmora/ui/desktop/widgets/velmora_update_pill.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

// Null means either that the state is no map or that the key is absent. The pointer leads into
// state and must not outlive it.
const runtime::Value* member(const runtime::Value& state, const char* key) {
  const auto* map = state.as_map();
  if (map == nullptr) return nullptr;
  auto found = map->find(key);
  return found == map->end() ? nullptr : &found->second;
}

// Whole doubles are written as integers: 12.0 gives "12", while 12.5, magnitudes from 1e15 up and
// other types give an empty text. The size test comes before the cast because a double outside the
// range of long long must not be converted.
std::string text_of(const runtime::Value* value) {
  if (value == nullptr) return {};
  if (const auto* s = value->as_string()) return *s;
  if (const auto* i = value->as_int()) return std::to_string(*i);
  if (const auto* d = value->as_double()) {
    if (std::floor(*d) == *d && std::abs(*d) < 1e15) return std::to_string(static_cast<long long>(*d));
  }
  return {};
}

// The build of the release found, when its text form is an integer of at least 1.
std::optional<long long> build_of(const runtime::Value* target) {
  const std::string text = text_of(target);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "42" gives 42, but "42a" stops early, "0" is below 1
  // and a value too big for long long reports an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

}  // namespace

UpdatePillContent updatePillContent(const runtime::Value& state) {
  UpdatePillContent c;
  const auto* map = state.as_map();
  if (map == nullptr || map->empty()) return c;
  std::string phase = text_of(member(state, "phase"));
  // A map without a phase counts as current, which keeps the pill hidden.
  if (member(state, "phase") == nullptr) phase = "current";
  if (phase == "current") return c;
  c.visible = true;
  c.busy = phase == "checking" || phase == "latest" || phase == "downloading" || phase == "verifying" ||
           phase == "installing";
  const auto build = build_of(member(state, "target"));
  // With target 42, "available" gives "Build 42". The check phases keep the general title even
  // when a build is known, and so does a target without a usable build.
  c.title = phase == "checking" || phase == "latest" || phase == "checkError" || !build ? std::string("版本更新")
                                                                                       : "Build " + std::to_string(*build);
  double percent = 0;
  if (const runtime::Value* p = member(state, "percent")) {
    if (const auto* d = p->as_double()) percent = *d;
    if (const auto* i = p->as_int()) percent = static_cast<double>(*i);
  }
  percent = std::clamp(percent, 0.0, 100.0);
  // Downloading has no row because its status is the percentage worked out below. A phase that
  // matches no row keeps the two defaults set before the loop.
  struct Row {
    const char* phase;
    const char* status;
    const char* symbol;
  } rows[] = {{"checking", "检查中", "refresh"}, {"latest", "已是最新", "check"},   {"available", "升级", "download"},
              {"verifying", "校验", "download"}, {"installing", "安装中", "download"}, {"ready", "安装", "check"},
              {"checkError", "检查失败", "refresh"}, {"error", "重试", "refresh"}};
  c.status = "已是最新";
  c.symbol = "download";
  for (const Row& r : rows) {
    if (phase == r.phase) {
      c.status = r.status;
      c.symbol = r.symbol;
    }
  }
  if (phase == "downloading") {
    // The text drops the fraction but the bar keeps it: 45.9 shows "45%" and fills 0.459 of the
    // width.
    c.status = std::to_string(static_cast<int>(percent)) + "%";
    c.symbol = "download";
    c.fill = percent / 100.0;
  }
  c.accessibility = c.title + "，" + c.status + "，" + text_of(member(state, "message"));
  return c;
}

VelmoraUpdatePill::VelmoraUpdatePill(const common::ThemeData& theme, std::shared_ptr<runtime::MethodChannel> host,
                                     runtime::Scheduler& scheduler, runtime::Observable<int>& checks, bool compact,
                                     QWidget* parent)
    : QWidget(parent),
      theme_(theme),
      host_(std::move(host)),
      scheduler_(scheduler),
      compact_(compact),
      presence_(&scheduler, kPresence, QEasingCurve(QEasingCurve::OutCubic), [this](double) { followPresence(); }) {
  setObjectName(QStringLiteral("VelmoraUpdatePill"));
  setFixedHeight(0);  // nothing until the first read answers
  checks_subscription_ = checks.listen([this](const int&) { runtime::start_detached(read()); });
  runtime::start_detached(read());
  arm();
}

// Waiting coroutines hold their own copy of the flag, so it outlives the widget and must be set to
// false here for them to notice.
VelmoraUpdatePill::~VelmoraUpdatePill() {
  *alive_ = false;
  timer_.cancel();
}

// A one-shot timer that arms itself again. The next tick does not wait for the reply; a slow host
// piles up no requests, because read() returns at once while another read is under way.
void VelmoraUpdatePill::arm() {
  if (clock_stopped_) return;
  std::weak_ptr<bool> alive = alive_;
  timer_ = runtime::ScopedTimer(scheduler_.post_after(std::chrono::seconds(1), [this, alive] {
    if (alive.expired() || !*alive.lock()) return;
    runtime::start_detached(read());
    arm();
  }));
}

runtime::Task<void> VelmoraUpdatePill::checkForUpdates(std::shared_ptr<runtime::MethodChannel> host,
                                                       runtime::Observable<int>& checks) {
  if (!host) co_return;
  auto asked = host->invoke_method("velmoraUpdateCheck");
  const runtime::Reply reply = co_await std::move(asked);
  if (reply.is_success()) checks.set(checks.get() + 1);
}

runtime::Task<void> VelmoraUpdatePill::read() {
  if (reading_ || !host_) co_return;
  std::shared_ptr<bool> alive = alive_;
  reading_ = true;
  auto asked = host_->invoke_method("velmoraUpdateState");
  const runtime::Reply reply = co_await std::move(asked);
  // The widget may be gone by now, so not even reading_ may be reset before this test.
  if (!*alive) co_return;
  if (reply.is_success() && !reply.value().is_null()) show_state(reply.value());
  if (reply.is_not_implemented()) {
    // A host without the update methods: no more reads by the clock (a manual check still reads).
    clock_stopped_ = true;
    timer_.cancel();
  }
  reading_ = false;
}

runtime::Task<void> VelmoraUpdatePill::activate() {
  if (!host_) co_return;
  std::shared_ptr<bool> alive = alive_;
  auto asked = host_->invoke_method("velmoraUpdateActivate");
  const runtime::Reply reply = co_await std::move(asked);
  if (!*alive) co_return;
  if (reply.is_error()) {
    // Starts from the last state so that a known target stays: the title can still read "Build 42"
    // beside the retry status. The error phase is not busy, so another click runs activate()
    // again.
    runtime::Value failed = state_;
    if (auto* map = failed.as_map()) {
      (*map)["phase"] = "error";
      (*map)["message"] = "暂时无法更新，请重试";
    } else {
      failed = runtime::Value::map({{"phase", "error"}, {"message", "暂时无法更新，请重试"}});
    }
    show_state(std::move(failed));
    co_return;
  }
  auto reading = read();
  co_await std::move(reading);
}

void VelmoraUpdatePill::show_state(runtime::Value state) {
  state_ = std::move(state);
  const bool was_visible = content_.visible;
  content_ = updatePillContent(state_);
  // Between two visible phases the pill changes in place; only showing and hiding move.
  if (content_.visible) drawn_ = content_;
  // The animation starts only on a change between hidden and visible, so a poll that finds the
  // pill still visible does not restart it. While it hides, drawn_ keeps the last visible content
  // to paint.
  if (content_.visible && !was_visible) presence_.forward();
  if (!content_.visible && was_visible) presence_.backward();
  followPresence();
  setAccessibleName(QString::fromStdString(content_.accessibility));
  setCursor(content_.visible && !content_.busy ? Qt::PointingHandCursor : Qt::ArrowCursor);
  update();
}

void VelmoraUpdatePill::setCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  followPresence();
}

void VelmoraUpdatePill::setReduceMotion(bool reduce) {
  presence_.setDuration(reduce ? std::chrono::milliseconds(0) : kPresence);
  // Ends a running animation at its target instead of letting it play on.
  if (reduce) presence_.jumpTo(content_.visible ? 1 : 0);
}

// A full height of 40 at presence 0.5 gives a fixed height of 20, so the layout around the pill
// moves along with the animation.
void VelmoraUpdatePill::followPresence() {
  setFixedHeight(static_cast<int>(std::lround(fullHeight() * presence_.value())));
  update();
}

void VelmoraUpdatePill::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  if (!content_.visible || content_.busy || event->button() != Qt::LeftButton) return;
  runtime::start_detached(activate());
}

void VelmoraUpdatePill::paintEvent(QPaintEvent*) {
  const double presence = presence_.value();
  if (presence <= 0 || height() <= 0) return;
  const UpdatePillContent& shown = drawn_;  // the painted form, also while it leaves
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(presence);
  // Growing from nothing: the form is laid out at its full height and scaled about its middle.
  const double full = fullHeight();
  // Maps the full form onto the current height. With full 40 and height 20, y = 40 becomes 10 +
  // 0.5 * (40 - 20) = 20 and y = 0 stays 0.
  if (height() < full) {
    p.translate(0, height() / 2.0);
    p.scale(1, height() / full);
    p.translate(0, -full / 2.0);
  }
  const double radius = compact_ ? 14 : 12;
  // Half a pixel in from the edges, the one-pixel border lies on whole pixels and is not cut off.
  const QRectF box = QRectF(0, 0, width(), full).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor tint = QColor::fromRgba(theme_.colorScheme.primary);
  tint.setAlphaF(0.10);
  QPainterPath shape;
  shape.addRoundedRect(box, radius, radius);
  p.fillPath(shape, tint);
  if (shown.fill > 0) {
    QColor bar = QColor::fromRgba(theme_.colorScheme.primary);
    bar.setAlphaF(0.22);
    p.save();
    p.setClipPath(shape);
    p.fillRect(QRectF(box.left(), box.top(), box.width() * shown.fill, box.height()), bar);
    p.restore();
  }
  QColor border = QColor::fromRgba(theme_.colorScheme.primary);
  border.setAlphaF(0.30);
  p.setPen(QPen(border, 1));
  p.drawPath(shape);
  const QColor ink = QColor::fromRgba(theme_.colorScheme.onSurface);
  p.setPen(ink);
  // Type sizes in the kit's logical pixels, as the rest of the product's controls (points made every text a third
  // larger and cut the build short in the wide rail).
  QFont font = p.font();
  // The compact form stacks the symbol over the title and leaves the status text out; the
  // accessible name still carries it.
  if (compact_) {
    p.drawPixmap(QPointF(width() / 2.0 - 9, 8), symbol_pixmap(shown.symbol, 18, theme_.colorScheme.primary));
    font.setPixelSize(10);
    p.setFont(font);
    const QString title = p.fontMetrics().elidedText(QString::fromStdString(shown.title), Qt::ElideRight, width() - 8);
    p.drawText(QRectF(4, 30, width() - 8, 18), Qt::AlignCenter, title);
    return;
  }
  p.drawPixmap(QPointF(12, full / 2.0 - 7), symbol_pixmap(shown.symbol, 14, theme_.colorScheme.primary));
  font.setPixelSize(11);
  p.setFont(font);
  const int status_width = p.fontMetrics().horizontalAdvance(QString::fromStdString(shown.status)) + 4;
  p.drawText(QRectF(width() - status_width - 12, 0, status_width, full), Qt::AlignVCenter | Qt::AlignRight,
             QString::fromStdString(shown.status));
  font.setPixelSize(13);  // 12.5, on whole pixels
  p.setFont(font);
  // The title gets what the symbol and status leave. At width 200 with a status of 40 it is 110
  // wide and ends at 144, four pixels before the status starts at 148.
  const double title_width = width() - 34 - status_width - 16;
  const QString title =
      p.fontMetrics().elidedText(QString::fromStdString(shown.title), Qt::ElideRight, static_cast<int>(title_width));
  p.drawText(QRectF(34, 0, title_width, full), Qt::AlignVCenter | Qt::AlignLeft, title);
}

}  // namespace velmora::ui::desktop::widgets

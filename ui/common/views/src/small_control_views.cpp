/*
 * Small controls that get their actions as callbacks: a turning button, a type-to-search key
 * filter, a sign-in button, a logo, a drag handle between panes, and a wrapper that reruns a
 * window's rebuild steps. The turning button and the key filter leave the counting and the timing
 * to helper objects, turns_ and buffer_, and only animate or report what these decide. State
 * shared with the rest of the program arrives through runtime::Observable subscriptions, which
 * trigger a turn or a refresh.
 */
#include "velmora/ui/common/views/small_control_views.hpp"

#include "velmora/ui/common/assets.hpp"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>
#include <QVBoxLayout>
#include <cmath>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/formatters.hpp"

namespace velmora::ui::common::views {

// Being a child of root is what lets of find the wrapper, and it also ends the wrapper's life
// together with root's.
RefreshWrapper::RefreshWrapper(QWidget* root, Steps steps) : QObject(root), steps_(std::move(steps)) {
  setObjectName(QStringLiteral("refreshWrapper"));
}

// Looks at the direct children of context, then of each parent in turn, so the nearest wrapper
// wins. When none is found the miss is logged and the caller gets nullptr, which it has to test.
RefreshWrapper* RefreshWrapper::of(const QWidget* context, const std::function<void(const std::string&)>& log) {
  for (const QWidget* w = context; w != nullptr; w = w->parentWidget()) {
    // By type, not qobject_cast: the wrapper has no meta-object of its own.
    for (QObject* child : w->children()) {
      if (auto* wrapper = dynamic_cast<RefreshWrapper*>(child)) return wrapper;
    }
  }
  if (log) log(kMissingLine);
  return nullptr;
}

void RefreshWrapper::rebuild() {
  if (steps_.log) {
    steps_.log("=====Global State Rebuild (win-" + (steps_.window_name ? steps_.window_name() : std::string("main")) +
               ")=====");
  }
  // Each step may be left out. The order is fixed: rebuild_self starts only after the marking and
  // the frame update have returned.
  if (steps_.mark_subtree) steps_.mark_subtree();
  if (steps_.update_window_frame) steps_.update_window_frame();
  if (steps_.rebuild_self) steps_.rebuild_self();
}

namespace {

// The alpha is written as a fraction with three decimals: an alpha of 97 becomes 97 / 255 = 0.380.
QString css(QColor c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// Returns a null pixmap when the SVG does not parse, and the caller tests for that. The fill is
// needed because a new QPixmap starts with undefined content, which would show through wherever
// the drawing leaves gaps.
QPixmap svg_pixmap(const QByteArray& svg, QSize size) {
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return {};
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
  return pixmap;
}

}  // namespace

// turns_ holds how many full turns are wanted, and the animation chases that number. Taps and
// changes of spinning both go through turns_ and then turn_to_target. spinning may be null, in
// which case only taps turn the button.
RotationButton::RotationButton(QPixmap child, std::function<void()> onPressed, runtime::Observable<bool>* spinning,
                               std::optional<Argb> hoverBox, std::function<void(bool)> onHover, QWidget* parent)
    : QWidget(parent), child_(std::move(child)), on_pressed_(std::move(onPressed)), on_hover_(std::move(onHover)),
      hover_box_(hoverBox) {
  setObjectName(QStringLiteral("rotationButton"));
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover, true);
  rotation_.setDuration(kTurnMs);
  QObject::connect(&rotation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    angle_ = v.toDouble();
    update();
  });
  QObject::connect(&rotation_, &QVariantAnimation::finished, this, [this] {
    // The end of a turn is reported before the target is read again, so if turns_ has moved on,
    // the next turn starts at once. Continuous spinning is this chain of single turns.
    turns_.turn_ended();
    turn_to_target();
  });
  if (spinning != nullptr) {
    spinning_ = spinning->listen([this](const bool& on) {
      turns_.spinning_changed(on);
      turn_to_target();
    });
  }
}

QSize RotationButton::sizeHint() const {
  // Padding 4 on every side and a margin of 1 left and right.
  const QSize inner = child_.deviceIndependentSize().toSize();
  // A 24 by 24 picture asks for 34 by 32.
  return {inner.width() + 8 + 2, inner.height() + 8};
}

void RotationButton::turn_to_target() {
  const double target = turns_.turns() * 360.0;
  // A target that changes during a turn is not lost: the running turn ends first, and the finished
  // handler calls this again. The angle is not wrapped at 360, so a second turn runs from 360 to
  // 720 and keeps its direction.
  if (std::abs(target - angle_) < 1e-9 || rotation_.state() == QAbstractAnimation::Running) return;
  rotation_.setStartValue(angle_);
  rotation_.setEndValue(target);
  rotation_.start();
}

void RotationButton::mouseReleaseEvent(QMouseEvent* event) {
  // Dragging off the button before letting go cancels the press.
  if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  // The tap is counted before the action runs, so an action that switches spinning on finds the
  // tap already in turns_.
  turns_.tap();
  turn_to_target();
  if (on_pressed_) on_pressed_();
}

void RotationButton::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  hovered_ = true;
  if (on_hover_) on_hover_(true);
  update();
}

void RotationButton::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  hovered_ = false;
  if (on_hover_) on_hover_(false);
  update();
}

void RotationButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box = QRectF(rect()).adjusted(1, 0, -1, 0);
  // The whole control turns, the hover box with it.
  painter.translate(box.center());
  painter.rotate(angle_);
  // Moving the origin to the centre makes the rotation pivot there. Moving it back lets everything
  // below draw in the widget's usual coordinates.
  painter.translate(-box.center());
  if (hovered_ && hover_box_) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(to_qcolor(*hover_box_));
    painter.drawRoundedRect(box, 6, 6);
  }
  // The size in logical pixels: a 48-pixel picture with a device ratio of 2 is centred as 24 wide.
  const QSizeF inner = child_.deviceIndependentSize();
  painter.drawPixmap(QPointF(box.center().x() - inner.width() / 2, box.center().y() - inner.height() / 2), child_);
}

RotationButton* make_refresh_button(const ThemeData& theme, QPixmap child, std::function<void()> onPressed,
                                    runtime::Observable<bool>& spinning, QWidget* parent) {
  auto* button = new RotationButton(std::move(child), std::move(onPressed), &spinning, theme.colorScheme.background,
                                    {}, parent);
  // Replaces the name given by the constructor, so a lookup or a style rule for rotationButton
  // does not match this one.
  button->setObjectName(QStringLiteral("refreshButton"));
  return button;
}

// now must be callable, as it is used here without a test. buffer_ starts from now_, and members
// are initialised in the order the class declares them, so now_ has to be declared ahead of
// buffer_. The listener is a child of focus and takes the keyboard at once, so typing works
// without a click.
ListSearchActionListener::ListSearchActionListener(QWidget* focus, std::function<void(const std::string&)> onNext,
                                                   std::function<void(const std::string&)> onSearch,
                                                   std::function<Clock::time_point()> now)
    : QObject(focus), on_next_(std::move(onNext)), on_search_(std::move(onSearch)), now_(std::move(now)),
      buffer_(now_()) {
  focus->setFocusPolicy(Qt::StrongFocus);
  focus->installEventFilter(this);
  focus->setFocus(Qt::OtherFocusReason);
}

bool ListSearchActionListener::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    // Arrow keys have no text and Enter's is a control character, so both pass on to the list. A
    // space is printable and goes into the buffer.
    const QString text = static_cast<QKeyEvent*>(event)->text();
    // Only keys that carry a printable character.
    if (!text.isEmpty() && text.at(0).isPrint()) {
      // Lower-casing makes Shift and Caps Lock irrelevant to the search. The buffer gets the time
      // with each key and answers whether to step to the next match or to search anew; both
      // callbacks receive its current text.
      const ListSearchAction action = buffer_.input(text.toLower().toStdString(), now_());
      if (action == ListSearchAction::next) {
        if (on_next_) on_next_(buffer_.text());
      } else if (on_search_) {
        on_search_(buffer_.text());
      }
      // The list's own keyboard search would move the selection a second time.
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

ButtonOP::ButtonOP(const std::string& op, runtime::Observable<std::string>& curOP, std::optional<std::string> iconSvg,
                   Argb primaryColor, std::function<void()> onTap, std::function<bool()> canStart,
                   std::function<std::string(const std::string&)> translate, QWidget* parent)
    : QPushButton(parent), can_start_(std::move(canStart)), cur_op_(curOP) {
  setObjectName(QStringLiteral("buttonOP"));
  const ProviderBranding branding = oidcProviderBranding(op);
  // The name stays inside braces in the key handed to translate, and without translate the key
  // itself becomes the label.
  const std::string key = "Continue with {" + branding.displayName + "}";
  setText(QString::fromStdString(translate ? translate(key) : key));
  setFixedSize(200, 36);
  // The 30-wide logo slot with 5 of right margin.
  // The provider's logo (IconOP, 20 wide): the SVG text given, else the key's asset. The build carries no marks of
  // the named providers, so a key whose asset is absent draws the default logo.
  const std::string named = provider_logo_asset(branding.iconKey);
  // named stays as the provider's own asset, while asset follows the fallback, so the two
  // properties set below can differ.
  std::string asset = named;
  std::optional<QByteArray> svg;
  if (iconSvg) {
    svg = QByteArray::fromStdString(*iconSvg);
  } else {
    svg = load_asset(asset);
    if (!svg) {
      asset = provider_logo_asset("default");
      svg = load_asset(asset);
    }
  }
  QPixmap logo;
  if (svg) logo = svg_pixmap(*svg, QSize(20, 20));
  // Missing or unreadable SVG data leaves the button with its text and no icon.
  if (!logo.isNull()) {
    setIcon(QIcon(logo));
    setIconSize(QSize(20, 20));
  }
  setProperty("logoAsset", QString::fromStdString(named));
  setProperty("drawnLogo", QString::fromStdString(iconSvg ? std::string("given") : asset));
  setStyleSheet(QStringLiteral("#buttonOP{background:%1;color:white;border:none;border-radius:6px;padding:0 5px 0 3px;}"
                               "#buttonOP:disabled{background:%2;}")
                    .arg(css(to_qcolor(primaryColor)), css(to_qcolor(with_opacity(primaryColor, 38)))));
  QObject::connect(this, &QPushButton::clicked, this, [onTap = std::move(onTap)] {
    if (onTap) onTap();
  });
  subscription_ = cur_op_.listen([this](const std::string&) { refresh(); });
  refresh();
}

// While curOP is "parlane" the button is off, whatever can_start_ would say. Otherwise can_start_
// decides, and its absence means yes. It is asked anew at each call, so a changed answer shows at
// the next refresh.
void ButtonOP::refresh() {
  const bool account_login_running = cur_op_.get() == "parlane";
  setEnabled(!account_login_running && (!can_start_ || can_start_()));
}

QPushButton* make_fixed_width_button(const std::string& text, std::function<void()> onTap, QWidget* parent) {
  auto* button = new QPushButton(QString::fromStdString(text), parent);
  button->setObjectName(QStringLiteral("fixedWidthButton"));
  button->setFixedWidth(150);
  QFont font = button->font();
  font.setPixelSize(20);
  button->setFont(font);
  // White text and border on a transparent ground: the button needs a coloured or dark surface
  // behind it to be seen.
  button->setStyleSheet(
      QStringLiteral("#fixedWidthButton{color:white;padding:8px;border-radius:10px;border:1px solid white;background:transparent;}"));
  QObject::connect(button, &QPushButton::clicked, button, [onTap = std::move(onTap)] {
    if (onTap) onTap();
  });
  return button;
}

// The picture stays hidden until setDark has found an asset, so the owner has to call that once to
// see a logo.
CustomLogo::CustomLogo(std::function<std::optional<QByteArray>(const std::string&)> load, QWidget* parent)
    : QWidget(parent), load_(std::move(load)), picture_(new QLabel(this)) {
  setObjectName(QStringLiteral("customLogo"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 0);
  layout->addWidget(picture_);
  picture_->hide();
}

// The result is kept per brightness, and so is a failed search, so switching back and forth does
// not load anything twice. The first candidate that yields bytes ends the search, even when those
// bytes do not decode.
void CustomLogo::setDark(bool dark) {
  auto it = found_.find(dark);
  if (it == found_.end()) {
    std::optional<QPixmap> found;
    for (const std::string& asset : logoAssetCandidatesForBrightness(dark)) {
      const std::optional<QByteArray> bytes = load_ ? load_(asset) : std::nullopt;
      if (!bytes) continue;
      QPixmap pixmap;
      // A picture that does not load is an empty box in its place.
      if (!pixmap.loadFromData(*bytes)) pixmap = QPixmap();
      found = pixmap;
      break;
    }
    it = found_.emplace(dark, found).first;
  }
  if (!it->second) {
    picture_->hide();
    return;
  }
  const QPixmap& pixmap = *it->second;
  // Fits the picture into 300 by 60 with its proportions kept: 600 by 200 becomes 180 by 60.
  // Smaller pictures are enlarged the same way.
  picture_->setPixmap(pixmap.isNull() ? QPixmap() : pixmap.scaled(300, 60, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  picture_->show();
}

DraggableDivider::DraggableDivider(std::function<void(double dx)> onPointerMove, int padding, QWidget* parent)
    : QWidget(parent), on_move_(std::move(onPointerMove)), padding_(padding) {
  setObjectName(QStringLiteral("draggableDivider"));
  setCursor(Qt::SizeHorCursor);
  // The line is 1px wide and the padding widens the area to grab: a padding of 3 gives 7px.
  setFixedWidth(1 + 2 * padding_);
}

void DraggableDivider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The padding also shortens the line at both ends. With a height of 4 and a padding of 3 the
  // result would be -2, hence the lower limit of 0.
  painter.fillRect(QRect(padding_, padding_, 1, std::max(0, height() - 2 * padding_)), to_qcolor(0xC8B1AFAF));
}

// Global coordinates, because the divider itself moves while the panes resize; a position relative
// to the widget would shift along with it.
void DraggableDivider::mousePressEvent(QMouseEvent* event) { last_x_ = event->globalPosition().x(); }

void DraggableDivider::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  const double x = event->globalPosition().x();
  // Reports the step since the last event, not the distance from the press: positions 100, 104,
  // 103 give 4 and then -1.
  const double dx = x - last_x_;
  last_x_ = x;
  if (on_move_ && dx != 0) on_move_(dx);
}

}  // namespace velmora::ui::common::views

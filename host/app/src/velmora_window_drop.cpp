/*
 * Handles two kinds of drag over an engine view: files dropped onto the window, and tabs moved
 * from one window's strip to another's. File drags are reported on the drop channel as entered,
 * updated and exited, and the paths follow in performOperation once promised files have arrived.
 * Tab drags stay off that channel: the engine registers its strip and starts drags over the tab
 * channel, and the receiving window writes its id into the source object. The source reads that id
 * when its blocking drag call returns, then answers the start call.
 */
#include "velmora/host/app/velmora_window_drop.hpp"

#include <QApplication>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QWidget>

#include "velmora/base/text_case.hpp"
#include "velmora/base/uuid.hpp"
#include "velmora/log/log.hpp"
#include "velmora/ui/consts/consts.hpp"

namespace velmora::host {

namespace runtime = ui::runtime;
namespace ui_engine = velmora::platform::ui_engine;

namespace {

constexpr const char* kLogTarget = "velmora::host::window_drop";
constexpr const char* kInvalidTabWindow = "invalid_tab_window";
constexpr int kDragImageWidth = 240;
// Counted in grapheme clusters by drag_label(), so an accented letter or a joined emoji is never
// cut in half.
constexpr int kLabelCharacters = 64;

// The strip highlight: the tab strip's area tinted, with a thin border.
class TabHighlight final : public QWidget {
 public:
  explicit TabHighlight(QWidget* parent) : QWidget(parent) {
    // The overlay lies on top of the view, so the pointer has to pass through it to what is below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill(21, 91, 189);
    fill.setAlphaF(0.1f);
    QColor border(21, 91, 189);
    border.setAlphaF(0.55f);
    painter.setPen(QPen(border, 1));
    painter.setBrush(fill);
    // A one-pixel pen is centred on its path. Moving the path in by half a pixel keeps the whole
    // border inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
  }
};

QPixmap drag_image(const QString& label, double tab_height) {
  const int height = static_cast<int>(tab_height);
  QPixmap image(kDragImageWidth, height);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette palette = QApplication::palette();
  QPainterPath shape;
  shape.addRoundedRect(QRectF(0, 0, kDragImageWidth, height), 5, 5);
  painter.fillPath(shape, palette.color(QPalette::Base));
  QFont font = QApplication::font();
  font.setPixelSize(13);
  painter.setFont(font);
  painter.setPen(palette.color(QPalette::Text));
  // 10 points in, 5 points above the bottom; the rectangle runs to the image's top.
  painter.drawText(QRectF(10, 0, 220, tab_height - 5), Qt::AlignLeft | Qt::AlignTop,
                   VelmoraWindowDrop::drag_label(label));
  return image;
}

runtime::Value point(const QPointF& position) { return runtime::Value::list({position.x(), position.y()}); }

}  // namespace

QString VelmoraWindowDrop::drag_label(const QString& label) {
  // toNextBoundary() returns -1 once the end has been passed. A label of 10 letters gives -1 on
  // the eleventh call and comes back whole; one of 70 letters stops after 64 and is cut there.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, label);
  int characters = 0;
  qsizetype end = 0;
  while (characters < kLabelCharacters) {
    const qsizetype next = finder.toNextBoundary();
    if (next < 0) return label;
    end = next;
    ++characters;
  }
  return label.left(end);
}

VelmoraWindowDrop* VelmoraWindowDrop::attach(ui_engine::EngineView& view, WindowDropContext& context) {
  // The view becomes the QObject parent and deletes this object with itself; callers must not
  // delete the returned pointer.
  auto* drop = new VelmoraWindowDrop(view, context);
  return drop;
}

VelmoraWindowDrop::VelmoraWindowDrop(ui_engine::EngineView& view, WindowDropContext& context)
    : QObject(&view), view_(&view), context_(context) {
  setObjectName(QStringLiteral("VelmoraWindowDrop"));
  // 1. The drop channel.
  channel_ = std::make_unique<runtime::MethodChannel>(view.messenger(), runtime::MessengerEnd::kHost,
                                                      std::string(ui::consts::kDropChannelName));
  // 2. Everything dragged onto the window reaches the engine's view.
  view.setAcceptDrops(true);
  view.installEventFilter(this);
  // 3. The tab channel; its handler holds the drop view weakly.
  tab_channel_ = std::make_unique<runtime::MethodChannel>(view.messenger(), runtime::MessengerEnd::kHost,
                                                          std::string(kTabChannelName));
  QPointer<VelmoraWindowDrop> weak = this;
  tab_channel_->set_method_call_handler([weak](const runtime::MethodCall& call, runtime::ReplySink reply) {
    if (weak.isNull()) {
      reply.success();
      return;
    }
    weak->handle_tab_call(call, std::move(reply));
  });
  // 4. Left presses and drags in this window, for starting tab drags.
  qApp->installEventFilter(this);
  mouse_monitor_ = true;
}

VelmoraWindowDrop::~VelmoraWindowDrop() {
  *alive_ = false;
  // From here on a drag still running in start_tab_drag() sees the cleared flag and touches no
  // member. Its reply is answered below, with no target, because nobody else will do it.
  if (mouse_monitor_ && qApp != nullptr) qApp->removeEventFilter(this);
  if (drag_result_) {
    auto pending = std::move(drag_result_);
    pending->success();
  }
}

void VelmoraWindowDrop::send(const char* method, runtime::Value arguments) {
  if (view_.isNull()) return;
  channel_->invoke_method(method, std::move(arguments), {});
}

bool VelmoraWindowDrop::window_usable() const {
  const QWidget* window = view_.isNull() ? nullptr : view_->window();
  return window != nullptr && window->isVisible() && !window->isMinimized();
}

bool VelmoraWindowDrop::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_.data()) {
    switch (event->type()) {
      case QEvent::DragEnter: {
        auto* move = static_cast<QDragMoveEvent*>(event);
        // Remembered because a leave event carries no MIME data: drag_left() has no other way to
        // tell a tab drag from a file drag.
        tab_drag_over_ = move->mimeData()->hasFormat(QString::fromLatin1(kTabDragType));
        // A drag of neither a tab nor files (a link, a text) is not taken: it reaches neither channel, and
        // refused here it brings no moves, leave or drop either.
        if (!tab_drag_over_ && !context_.pasteboard->offers_files(*move->mimeData())) {
          move->ignore();
          return true;
        }
        drag_moved(*move, "entered");
        // Taken in every case, so that the moves that follow come here too.
        move->accept();
        return true;
      }
      case QEvent::DragMove:
        drag_moved(*static_cast<QDragMoveEvent*>(event), "updated");
        return true;
      case QEvent::DragLeave:
        drag_left();
        return true;
      case QEvent::Drop:
        dropped(*static_cast<QDropEvent*>(event));
        return true;
      default:
        return false;
    }
  }
  if ((event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseMove) && watched->isWidgetType()) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    // For a move event button() is always NoButton, so the held buttons are tested instead.
    const bool left = event->type() == QEvent::MouseButtonPress ? mouse->button() == Qt::LeftButton
                                                                 : (mouse->buttons() & Qt::LeftButton) != 0;
    auto* widget = static_cast<QWidget*>(watched);
    // The filter sits on the application and sees the mouse events of other windows too; just
    // those in this view's window count as a press for a tab drag.
    if (left && !view_.isNull() && widget->window() == view_->window()) {
      last_mouse_event_ = MouseRecord{context_.now(), view_->mapFromGlobal(mouse->globalPosition())};
    }
  }
  // Mouse events are merely recorded and go on to their widgets.
  return false;
}

// Returns whether the drag is accepted at this position. The tab branch returns before send(),
// which keeps tab drags off the drop channel.
bool VelmoraWindowDrop::drag_moved(QDragMoveEvent& event, const char* method) {
  if (event.mimeData()->hasFormat(QString::fromLatin1(kTabDragType))) {
    VelmoraWindowDrop* source = tab_source(event);
    show_tab_highlight(source != nullptr);
    if (source != nullptr) {
      event.setDropAction(Qt::MoveAction);
      event.accept();
    } else {
      event.ignore();
    }
    return source != nullptr;
  }
  send(method, point(event.position()));
  event.setDropAction(Qt::CopyAction);
  event.accept();
  return true;
}

void VelmoraWindowDrop::drag_left() {
  show_tab_highlight(false);
  // The flag is read before it is cleared, as the test below needs the old value.
  const bool tab = tab_drag_over_;
  tab_drag_over_ = false;
  if (tab) return;  // tab drags are never reported on the drop channel
  send("exited");
}

bool VelmoraWindowDrop::dropped(QDropEvent& event) {
  tab_drag_over_ = false;
  if (event.mimeData()->hasFormat(QString::fromLatin1(kTabDragType))) {
    show_tab_highlight(false);
    VelmoraWindowDrop* source = tab_source(event);
    if (source != nullptr && tab_window_id_) {
      // Both windows live in one process, so the target id goes directly into the source object.
      // start_tab_drag() picks it up there after exec() returns, and the move action set below is
      // its other condition.
      source->drop_target_ = tab_window_id_;
      event.setDropAction(Qt::MoveAction);
      event.accept();
      return true;
    }
    event.ignore();
    return false;
  }

  // performOperation carries paths and no position, so the final position has to go out first.
  send("updated", point(event.position()));
  std::vector<DropItem> items = context_.pasteboard->read(*event.mimeData());
  if (items.empty()) {
    // Nothing usable was dropped. No performOperation will follow, so this message ends the drag
    // for the receiver.
    send("exited");
    event.ignore();
    return false;
  }

  // The paths and the count of promised files still to come, shared by the promises' callbacks.
  struct Pending {
    runtime::Value::List paths;
    std::size_t waiting = 0;
    std::vector<std::shared_ptr<FilePromiseReceiver>> promises;
  };
  auto pending = std::make_shared<Pending>();
  QPointer<VelmoraWindowDrop> weak = this;
  auto send_paths = [weak, pending] {
    // On a later turn of the main queue, once nothing is outstanding.
    QTimer::singleShot(0, qApp, [weak, pending] {
      if (!weak.isNull()) weak->send("performOperation", runtime::Value(pending->paths));
      // The list keeps the receivers referenced while files are outstanding; they can go once the
      // paths are sent.
      pending->promises.clear();
    });
  };
  for (DropItem& item : items) {
    if (auto* path = std::get_if<std::string>(&item)) {
      pending->paths.emplace_back(*path);
      continue;
    }
    auto promise = std::get<std::shared_ptr<FilePromiseReceiver>>(item);
    std::error_code error;
    // A folder that already exists is no error. On failure this promise is skipped, and the other
    // dropped items are still delivered.
    std::filesystem::create_directories(context_.promise_folder, error);
    if (error) {
      VELMORA_LOG_ERROR(kLogTarget, "Velmora: file promise destination unavailable");
      continue;
    }
    const std::size_t files = promise->file_names().size();
    // A promise without files would never count down, so it must not be received or kept.
    if (files == 0) continue;
    // Files are counted, not promises, and before receive() starts, so that a callback finds its
    // file already included. A promise of 3 files adds 3 and needs three callbacks to bring the
    // count back down.
    pending->waiting += files;
    pending->promises.push_back(promise);
    promise->receive(context_.promise_folder,
                     [pending, send_paths](Result<std::filesystem::path, std::string> received) {
                       if (received) {
                         pending->paths.emplace_back(received->string());
                       } else {
                         VELMORA_LOG_ERROR(kLogTarget, "Velmora: file promise reception failed");
                       }
                       // A failed file counts down as well; otherwise one failure would hold back
                       // the paths of all the others.
                       if (--pending->waiting == 0) send_paths();
                     });
  }
  // With plain paths alone, or with the promises all skipped, no callback will send the paths, so
  // it is done here.
  if (pending->waiting == 0) send_paths();
  event.setDropAction(Qt::CopyAction);
  event.accept();
  return true;
}

VelmoraWindowDrop* VelmoraWindowDrop::tab_source(const QDropEvent& event) const {
  // Finds the drop object that started this tab drag, or null if the tab may not land here. Both
  // windows must be registered under different ids, and this one must be visible and not
  // minimized.
  if (!tab_window_id_ || !window_usable()) return nullptr;
  // source() is the object the QDrag was created with, which start_tab_drag() sets to itself. It
  // is null for drags from other applications.
  auto* source = qobject_cast<VelmoraWindowDrop*>(event.source());
  if (source == nullptr || source == this) return nullptr;
  if (!source->tab_window_id_ || *source->tab_window_id_ == *tab_window_id_) return nullptr;
  // The payload must equal the token of the drag the source is running now, so data left from an
  // earlier drag does not match.
  if (!source->drag_token_ ||
      event.mimeData()->data(QString::fromLatin1(kTabDragType)).toStdString() != *source->drag_token_) {
    return nullptr;
  }
  const QPointF position = event.position();
  const double width = view_->width();
  // The strip starts kStripInset from the left edge and its borders belong to it: with a height of
  // 40, y = 40 is accepted and y = 41 is not.
  if (position.x() < kStripInset || position.x() > width || position.y() < 0 || position.y() > tab_height_) {
    return nullptr;
  }
  return source;
}

void VelmoraWindowDrop::show_tab_highlight(bool show) {
  // The old overlay is deleted on each call, also when a new one follows, so the highlight takes
  // up the current width and tab height.
  if (!tab_highlight_.isNull()) delete tab_highlight_.data();
  tab_highlight_.clear();
  if (!show || view_.isNull()) return;
  auto* highlight = new TabHighlight(view_.data());
  // A view narrower than the inset gives a width of 0, not a negative one.
  const int width = std::max(view_->width() - static_cast<int>(kStripInset), 0);
  highlight->setGeometry(static_cast<int>(kStripInset), 0, width, static_cast<int>(tab_height_));
  highlight->show();
  highlight->raise();
  tab_highlight_ = highlight;
}

void VelmoraWindowDrop::handle_tab_call(const runtime::MethodCall& call, runtime::ReplySink reply) {
  if (call.method == "register") {
    const runtime::Value* id = call.arguments.find("windowId");
    const runtime::Value* height = call.arguments.find("height");
    const std::int64_t* id_value = id == nullptr ? nullptr : id->as_int();
    std::optional<double> height_value;
    if (height != nullptr && height->as_double() != nullptr) height_value = *height->as_double();
    // The engine may send a whole number as an integer, so 40 and 40.0 are both read as a height.
    if (height != nullptr && height->as_int() != nullptr) height_value = static_cast<double>(*height->as_int());
    // Asked as "within 20 to 80", so that a height that is not a number is refused as well.
    if (!call.arguments.is_map() || id_value == nullptr || *id_value <= 0 || !height_value ||
        !(*height_value >= 20 && *height_value <= 80)) {
      // A refused registration leaves an earlier id and height as they were. An id of 0 and a
      // height of 19.5 are refused, while 20 and 80 are still accepted.
      reply.error(kInvalidTabWindow, "");
      return;
    }
    tab_window_id_ = *id_value;
    tab_height_ = *height_value;
    reply.success();
  } else if (call.method == "unregister") {
    // Without an id this window is neither a target nor a source: tab_source() refuses it in both
    // roles, even during a running drag.
    tab_window_id_.reset();
    show_tab_highlight(false);
    reply.success();
  } else if (call.method == "start") {
    const runtime::Value* label = call.arguments.is_map() ? call.arguments.find("label") : nullptr;
    const std::string text = label != nullptr && label->as_string() != nullptr ? *label->as_string() : kDefaultLabel;
    start_tab_drag(QString::fromStdString(text), std::move(reply));
  } else {
    reply.not_implemented();
  }
}

void VelmoraWindowDrop::start_tab_drag(const QString& label, runtime::ReplySink reply) {
  // drag_result_ doubles as the sign that a drag is running. Events are still handled inside
  // exec(), so a second start can arrive then and must not replace the pending reply.
  const bool ready = tab_window_id_ && !drag_result_ && window_usable() && last_mouse_event_ &&
                     context_.now() - last_mouse_event_->time < kPressValidity &&
                     (QGuiApplication::mouseButtons() & Qt::LeftButton) != 0;
  if (!ready) {
    // A start that comes too late or without a held left button is no error; it is answered like a
    // drag that ended without a target.
    reply.success();
    return;
  }
  const std::string token = velmora::ascii_upper(velmora::uuid_text(velmora::random_uuid_v4()));
  auto* data = new QMimeData;
  data->setData(QString::fromLatin1(kTabDragType), QByteArray::fromStdString(token));
  auto* drag = new QDrag(this);
  drag->setMimeData(data);
  drag->setPixmap(drag_image(label, tab_height_));
  // The image stands 30 points left of the press and centred on it vertically.
  drag->setHotSpot(QPoint(30, static_cast<int>(tab_height_ / 2)));
  // Token, target and reply must be in place before exec(), because drag events reach tab_source()
  // and dropped() while it runs.
  drag_token_ = token;
  drop_target_.reset();
  drag_result_ = std::make_unique<runtime::ReplySink>(std::move(reply));

  // Qt runs the drag session to its end here (the window system's events keep flowing meanwhile) and deletes
  // the drag object afterwards.
  const std::shared_ptr<bool> alive = alive_;
  // This object can be destroyed before exec() returns. The flag is therefore read through a local
  // copy of the shared pointer, not through the member.
  const Qt::DropAction action = drag->exec(Qt::MoveAction);
  if (!*alive) return;  // the view went away during the drag and answered already
  runtime::Value target;  // none unless the tab was moved onto a registered strip
  if (action == Qt::MoveAction && drop_target_) target = runtime::Value(*drop_target_);
  drag_token_.reset();
  // The reply is moved out before it is answered, so that a start made in response finds no drag
  // pending.
  auto pending = std::move(drag_result_);
  drop_target_.reset();
  if (pending) pending->success(std::move(target));
}

}  // namespace velmora::host

/*
 * Lays a transparent child widget over a host widget and draws dialog layers and toasts on it.
 * insert and remove tie a dialog entry to its layer and switch the overlay between taking the
 * mouse and letting it through, so the host stays usable while no dialog is open. Toasts live in
 * their own area above the layers and are built anew from the observed list at each change.
 * showToasts creates that area, so it has to run before update_toasts.
 */
#include "velmora/ui/common/views/dialog_view.hpp"

#include <QEvent>
#include <QFont>
#include <QLabel>
#include <cmath>

#include "dialog_qt_forms.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"

namespace velmora::ui::common::views {

using detail::css;
using detail::q;

QtOverlay::QtOverlay(QWidget* host, Look look) : QWidget(host), host_(host), look_(std::move(look)) {
  setObjectName(QStringLiteral("dialogOverlay"));
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  setAttribute(Qt::WA_NoSystemBackground, true);
  host->installEventFilter(this);
  relayout();
  show();
}

QtOverlay::~QtOverlay() {
  if (host_) host_->removeEventFilter(this);
}

bool QtOverlay::dark() const { return look_.theme && look_.theme().colorScheme.brightness == Brightness::dark; }

void QtOverlay::relayout() {
  if (host_) setGeometry(host_->rect());
  for (auto& [entry, layer] : layers_) layer->setGeometry(rect());
  if (toast_area_ != nullptr) toast_area_->setGeometry(rect());
  raise();
}

bool QtOverlay::eventFilter(QObject* watched, QEvent* event) {
  // A child added to the host later is stacked above the overlay, so ChildAdded calls for a fresh
  // raise as well. The event is only watched: the base result lets it go on to the host.
  if (watched == host_ && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded)) relayout();
  return QWidget::eventFilter(watched, event);
}

void QtOverlay::insert(DialogEntry& entry) {
  // A layer that remove kept is attached to the new entry instead of building another. spare_ is
  // cleared first, so one layer is never both in use and on offer.
  DialogLayer* layer = spare_.data();
  spare_ = nullptr;
  if (layer != nullptr) {
    layer->attach(entry);
  } else {
    layer = new DialogLayer(*this, entry);
  }
  layers_[&entry] = layer;
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
  layer->setGeometry(rect());
  layer->show();
  layer->raise();
  // The new layer was just raised over the toasts, so the toast area goes back on top of it before
  // the overlay itself is raised over the host's other children.
  if (toast_area_ != nullptr) toast_area_->raise();
  raise();
}

void QtOverlay::remove(DialogEntry& entry) {
  auto it = layers_.find(&entry);
  if (it == layers_.end()) return;
  DialogLayer* layer = it->second;
  layers_.erase(it);
  layer->hide();
  layer->release();
  // One hidden layer at most is kept. With two dialogs open and no spare, the first one closed
  // becomes the spare and the second is deleted.
  if (spare_ == nullptr) {
    spare_ = layer;
  } else {
    layer->deleteLater();  // its widgets may be running the press that closed it
  }
  if (layers_.empty()) setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void QtOverlay::rebuild(DialogEntry& entry) {
  if (DialogLayer* layer = layerOf(entry)) layer->render();
}

DialogLayer* QtOverlay::layerOf(const DialogEntry& entry) const {
  auto it = layers_.find(&entry);
  return it == layers_.end() ? nullptr : it->second;
}

void QtOverlay::showToasts(ToastLayer& layer) {
  toast_area_ = new QWidget(this);
  toast_area_->setObjectName(QStringLiteral("toasts"));
  toast_area_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  toast_area_->setGeometry(rect());
  toast_area_->show();
  toast_subscription_ = layer.toasts().listen([this](const std::vector<Toast>& toasts) { update_toasts(toasts); });
}

void QtOverlay::update_toasts(const std::vector<Toast>& toasts) {
  for (QWidget* child : toast_area_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // deleteLater waits for the event loop, so without hide the old toasts would still show beside
    // the new ones.
    child->hide();
    child->deleteLater();
  }
  const ThemeData* theme = look_.theme ? &look_.theme() : nullptr;
  const ColorThemeExtension ext = theme && theme->colorExtension ? *theme->colorExtension
                                                                 : (dark() ? ColorThemeExtension::dark() : ColorThemeExtension::light());
  int stacked = 0;
  // The walk starts at the back of the list: its last toast takes the aligned place and each
  // earlier one moves up.
  for (auto it = toasts.rbegin(); it != toasts.rend(); ++it) {
    auto* l = new QLabel(toast_area_);
    l->setTextFormat(Qt::PlainText);  // a toast may carry a server's or a peer's text
    l->setText(q(it->text));
    l->setObjectName(QStringLiteral("toast"));
    l->setAlignment(Qt::AlignCenter);  // a toast of two lines (a copied fingerprint) centres each
    QFont f = l->font();
    f.setPixelSize(18);
    f.setWeight(QFont::Light);
    l->setFont(f);
    const QColor bg = it->error ? QColor(0xE5, 0x39, 0x35) : to_qcolor(ext.toastBackground);
    const QColor fg = it->error ? QColor(Qt::white) : to_qcolor(ext.toastText);
    l->setStyleSheet(QStringLiteral("#toast{background:%1;color:%2;border-radius:20px;padding:5px 20px;}").arg(css(bg), css(fg)));
    l->adjustSize();
    // The alignment places the box inside the window: -1 puts its left (top) edge on the window's, 1 its right
    // (bottom) edge on the window's, so a toast at 1 is whole and not cut in half. Later toasts stack above.
    const double left = (it->align_x + 1) / 2 * (width() - l->width());
    // With align_y 1, an overlay 600 high and labels 30 high, the first top is 570 and the second
    // is 570 - 36 = 534.
    const double top = (it->align_y + 1) / 2 * (height() - l->height()) - stacked * (l->height() + 6);
    l->move(static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top)));
    l->show();
    ++stacked;
  }
  toast_area_->raise();
}

}  // namespace velmora::ui::common::views

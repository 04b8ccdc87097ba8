#include "velmora/ui/desktop/widgets/velmora_mac_text_input.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>

namespace velmora::ui::desktop::widgets {

VelmoraMacTextInput::VelmoraMacTextInput(QWidget* view, std::function<bool()> allowed,
                                         std::function<void(const std::string&)> commit)
    : QObject(view), view_(view), allowed_(std::move(allowed)), commit_(std::move(commit)) {
  view_->installEventFilter(this);
  view_->setAccessibleName(QString::fromUtf8(kAccessibleName));
  sync();
}

VelmoraMacTextInput::~VelmoraMacTextInput() {
  if (view_) view_->removeEventFilter(this);
  close();
}

bool VelmoraMacTextInput::isAllowed() const { return view_ && view_->hasFocus() && allowed_ && allowed_(); }

void VelmoraMacTextInput::sync() {
  if (isAllowed()) {
    if (!connected_) {
      connected_ = true;
      composing_.clear();
      view_->setAttribute(Qt::WA_InputMethodEnabled, true);
      // The input method reads the new state (enabled, empty surrounding text) of the focused view.
      QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
    }
    return;
  }
  close();
}

void VelmoraMacTextInput::close() {
  const bool was = connected_;
  connected_ = false;
  composing_.clear();
  if (view_) view_->setAttribute(Qt::WA_InputMethodEnabled, false);
  if (was && view_ && view_->hasFocus()) {
    // A composition the input method still shows is dropped with the connection.
    QGuiApplication::inputMethod()->reset();
  }
}

void VelmoraMacTextInput::commit(const std::string& text) {
  if (!isAllowed() || !connected_) {
    close();
    return;
  }
  composing_.clear();
  if (!text.empty() && commit_) commit_(text);
}

bool VelmoraMacTextInput::eventFilter(QObject* watched, QEvent* event) {
  if (watched != view_) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
      sync();
      break;
    case QEvent::InputMethod: {
      auto* im = static_cast<QInputMethodEvent*>(event);
      if (!isAllowed()) {
        close();
        return true;
      }
      if (!connected_) sync();
      const std::string committed = im->commitString().toStdString();
      // Committed text goes once; a preedit that follows it is the next composition, held and not sent.
      if (!committed.empty() || im->preeditString().isEmpty()) commit(committed);
      composing_ = im->preeditString().toStdString();
      return true;
    }
    case QEvent::InputMethodQuery: {
      auto* query = static_cast<QInputMethodQueryEvent*>(event);
      const Qt::InputMethodQueries asked = query->queries();
      if (asked & Qt::ImEnabled) query->setValue(Qt::ImEnabled, connected_);
      if (asked & Qt::ImHints) {
        query->setValue(Qt::ImHints, static_cast<int>(Qt::ImhMultiLine | Qt::ImhNoPredictiveText |
                                                      Qt::ImhNoAutoUppercase | Qt::ImhNoEditMenu));
      }
      if (asked & Qt::ImSurroundingText) query->setValue(Qt::ImSurroundingText, QString());
      if (asked & Qt::ImCursorPosition) query->setValue(Qt::ImCursorPosition, 0);
      if (asked & Qt::ImAnchorPosition) query->setValue(Qt::ImAnchorPosition, 0);
      if (asked & Qt::ImCursorRectangle && view_) {
        query->setValue(Qt::ImCursorRectangle, QRect(view_->rect().center(), QSize(1, 16)));
      }
      query->accept();
      return true;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora::ui::desktop::widgets

/*
 * Lets the user type or pick a remote ID and start a connection of a chosen kind to it. Edits in
 * the field are regrouped and written to the controller, while changes made to the controller from
 * elsewhere reach the field through a listener; editing_ keeps the first path from setting off the
 * second. Suggestions are filtered from the field's text, and a picked one goes through the
 * controller like an outside change. The grouping spaces are taken out again before the ID is
 * handed to the connect callback.
 */
#include "velmora/ui/desktop/pages/remote_id_box.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/id_format.hpp"

namespace velmora::ui::desktop::pages {

// Removes the space character wherever it stands, so "123 456 789" becomes "123456789"; tabs and
// other characters stay.
std::string trimID(const std::string& id) {
  std::string out = id;
  std::erase(out, ' ');
  return out;
}

std::string IDTextEditingController::id() const { return trimID(text.text()); }

void IDTextEditingController::setId(const std::string& value) { text.setText(common::formatID(value)); }

namespace {

// The byte offset in UTF-8 of a position counted in UTF-16 units of the same text.
std::size_t utf8_offset(const QString& text, int position) {
  // With the text "é5" and position 1 the result is 2, as é takes two bytes in UTF-8. A position
  // outside the text is clamped to its nearest end.
  return static_cast<std::size_t>(text.left(std::clamp(position, 0, static_cast<int>(text.size()))).toUtf8().size());
}

// The way back from utf8_offset(): offset 2 in "é5" gives position 1, and an offset past the end
// counts as the end.
int utf16_position(const std::string& text, std::size_t offset) {
  return static_cast<int>(QString::fromUtf8(text.data(), static_cast<qsizetype>(std::min(offset, text.size()))).size());
}

}  // namespace

RemoteIdBox::RemoteIdBox(Deps deps, QWidget* parent)
    : QWidget(parent), deps_(std::move(deps)), controller_(std::make_shared<IDTextEditingController>()) {
  setObjectName(QStringLiteral("remoteIdBox"));
  setMaximumWidth(360);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* title_row = new QHBoxLayout();
  auto* title = new QLabel(this);
  title->setTextFormat(Qt::PlainText);
  title->setText(QString::fromStdString(tr("Control Remote Desktop")));
  title_row->addWidget(title);
  auto* help = new QLabel(QStringLiteral("?"), this);
  help->setTextFormat(Qt::PlainText);
  help->setToolTip(QString::fromStdString(tr("id_input_tip")).toHtmlEscaped());
  title_row->addWidget(help);
  title_row->addStretch(1);
  column->addLayout(title_row);

  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("remoteIdField"));
  field_->setPlaceholderText(QString::fromStdString(tr("Enter Remote ID")));
  QFont font = field_->font();
  font.setPointSizeF(22);
  field_->setFont(font);
  column->addWidget(field_);
  field_->installEventFilter(this);
  // Every edit is regrouped, the caret kept after the same character, and the result is the controller's.
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    common::TextEditingValue typed;
    typed.text = text.toStdString();
    // Qt counts the caret in UTF-16 units, but the formatter's value holds UTF-8 text, so the
    // position is converted to bytes here and back again below.
    typed.selection_base = typed.selection_extent = utf8_offset(text, field_->cursorPosition());
    // The formatter gets the previously shown value along with the typed one, so shown_ must match
    // what the field held before this edit.
    const common::TextEditingValue shown = common::IDTextInputFormatter().formatEditUpdate(shown_, typed);
    shown_ = shown;
    // Without this flag the controller's listener would run showController() in the middle of the
    // edit and leave the caret at the end.
    editing_ = true;
    controller_->text.setText(common::formatID(shown.text));
    editing_ = false;
    const QString regrouped = QString::fromStdString(shown.text);
    // setText() doesn't emit textEdited, so this handler isn't entered again. It does move the
    // caret to the end, which is why the caret is placed afterwards.
    if (regrouped != field_->text()) field_->setText(regrouped);
    field_->setCursorPosition(utf16_position(shown.text, shown.selection_extent));
    filterSuggestions();
  });
  connect(field_, &QLineEdit::returnPressed, this, [this] { onConnect(); });

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  connect_ = new QPushButton(QString::fromStdString(tr("Connect")), this);
  connect_->setObjectName(QStringLiteral("connectButton"));
  connect(connect_, &QPushButton::clicked, this, [this] { onConnect(); });
  buttons->addWidget(connect_);
  more_ = new QToolButton(this);
  more_->setObjectName(QStringLiteral("moreConnectKinds"));
  more_->setFixedSize(28, 28);
  more_->setArrowType(Qt::DownArrow);
  connect(more_, &QToolButton::clicked, this, [this] { openMenu(); });
  buttons->addWidget(more_);
  column->addLayout(buttons);

  controller_changes_ = controller_->text.listen([this] {
    if (!editing_) showController();
  });
  if (deps_.registry != nullptr) deps_.registry->put(controller_);
  if (deps_.core != nullptr) tasks_.add(loadLastRemoteId());
  if (deps_.suggestions) {
    AutocompleteLook look{deps_.translate, deps_.tagColor};
    dropdown_ = new AutocompleteOptionsView(std::move(look), this);
    dropdown_->hide();
    // The loader's change is applied first, so the rebuild reads the new state.
    deps_.suggestions->init([this](std::function<void()> fn) {
      fn();
      rebuildSuggestions();
    });
  }
  if (deps_.window != nullptr && deps_.onWindowClose) {
    window_events_ = deps_.window->listen([this](velmora::platform::ui_engine::WindowEvent event) {
      if (event == velmora::platform::ui_engine::WindowEvent::kCloseRequested) deps_.onWindowClose();
    });
  }
}

RemoteIdBox::~RemoteIdBox() {
  window_events_.reset();
  // Only our own controller leaves the registry (a newer box may have put its own).
  if (deps_.registry != nullptr && deps_.registry->find<IDTextEditingController>() == controller_) {
    deps_.registry->remove<IDTextEditingController>();
  }
}

// The hint shows only while the field lacks the focus; gaining it selects the whole text (after the click that gave
// the focus has placed the caret).
bool RemoteIdBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_) {
    if (event->type() == QEvent::FocusIn) {
      field_->setPlaceholderText(QString());
      QMetaObject::invokeMethod(field_, &QLineEdit::selectAll, Qt::QueuedConnection);
      if (deps_.suggestions) deps_.suggestions->getAllPeers();
    } else if (event->type() == QEvent::FocusOut) {
      field_->setPlaceholderText(QString::fromStdString(tr("Enter Remote ID")));
      // A press on an entry selects it on its own; any other way out of the field closes the list.
      if (dropdown_ != nullptr && !dropdown_->underMouse()) dropdown_->hide();
    }
  }
  return QWidget::eventFilter(watched, event);
}

void RemoteIdBox::filterSuggestions() {
  if (!deps_.suggestions) return;
  const std::vector<common::rvks::Peer> options = deps_.suggestions->options(field_->text().toStdString());
  showSuggestions(options, deps_.suggestions->showsProgress());
}

// A rebuild of the loader (a merge or an online answer): the list on show takes the new states; the progress
// indicator gives way to the options of the text as it stands.
void RemoteIdBox::rebuildSuggestions() {
  // A loader update refreshes a list on show but doesn't open a hidden one.
  if (dropdown_ == nullptr || !dropdown_->isVisible()) return;
  if (dropdown_->showsProgress()) {
    filterSuggestions();
  } else {
    showSuggestions(deps_.suggestions->lastQueryPeers(), false);
  }
}

// An empty list hides the dropdown even while progress is set. dropdown_ must exist here: the
// constructor makes it whenever deps_.suggestions is set, and both callers check one or the other.
void RemoteIdBox::showSuggestions(const std::vector<common::rvks::Peer>& options, bool progress) {
  if (options.empty()) {
    dropdown_->hide();
    return;
  }
  dropdown_->setOptions(options, progress, [this](const common::rvks::Peer& peer) { selectSuggestion(peer); });
  dropdown_->setFixedWidth(std::min(field_->width(), kAutocompleteMaxWidth));
  dropdown_->move(field_->mapToGlobal(QPoint(0, field_->height())));
  dropdown_->show();
}

// setId() leads through the listener to showController(), which fills the field. Giving up the
// focus then restores the placeholder by way of the event filter.
void RemoteIdBox::selectSuggestion(const common::rvks::Peer& peer) {
  dropdown_->hide();
  controller_->setId(peer.id);
  field_->clearFocus();
}

void RemoteIdBox::showController() {
  const QString text = QString::fromStdString(controller_->text.text());
  // A selection over the old text selects the whole new one.
  const bool selected = field_->hasSelectedText();
  // Setting the text drops the selection, so it had to be read before this call.
  field_->setText(text);
  if (selected) field_->selectAll();
  // Keeps the next edit comparing against this text, with the caret at its end, where setText()
  // left it; the size is in bytes, as in the edit handler.
  shown_.text = controller_->text.text();
  shown_.selection_base = shown_.selection_extent = shown_.text.size();
}

runtime::Task<void> RemoteIdBox::loadLastRemoteId() {
  if (!controller_->text.text().empty()) co_return;
  auto asked = deps_.core->mainGetLastRemoteId();
  auto last = co_await asked;
  // id() comes without spaces, so grouping alone doesn't make the two differ.
  if (!last || last->empty() || *last == controller_->id()) co_return;
  controller_->setId(*last);
}

// Return and the Connect button pass no kind and so get the declared default, while the menu
// entries name theirs. An empty ID is passed on as it is.
void RemoteIdBox::onConnect(ConnectKind kind) {
  if (deps_.connect) deps_.connect(trimID(controller_->text.text()), kind);
}

void RemoteIdBox::openMenu() {
  auto* menu = new QMenu(this);
  // Each opening builds a new menu, which deletes itself once closed.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const std::pair<std::string, ConnectKind> entries[] = {
      {tr("Transfer file"), ConnectKind::fileTransfer},
      {tr("View camera"), ConnectKind::viewCamera},
      {tr("Terminal") + " (beta)", ConnectKind::terminal},
      {tr("TCP tunneling"), ConnectKind::tcpTunneling},
  };
  for (const auto& [label, kind] : entries) {
    QAction* action = menu->addAction(QString::fromStdString(label));
    // popup() returns at once and the entries array ends with this method, so the action needs its
    // own copy of the kind.
    const ConnectKind chosen = kind;
    connect(action, &QAction::triggered, this, [this, chosen] { onConnect(chosen); });
  }
  menu_ = menu;
  more_->setArrowType(Qt::UpArrow);
  connect(menu, &QMenu::aboutToHide, this, [this] {
    // Cleared as the menu hides, before it is deleted, so menu_ doesn't point to a dead menu.
    menu_ = nullptr;
    more_->setArrowType(Qt::DownArrow);
  });
  menu->popup(more_->mapToGlobal(QPoint(0, more_->height())));
}

}  // namespace velmora::ui::desktop::pages

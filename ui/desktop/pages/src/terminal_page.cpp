#include "velmora/ui/desktop/pages/terminal_page.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "velmora/ui/desktop/pages/terminal_clipboard_platform.hpp"

namespace velmora::ui::desktop::pages {

TerminalPage::TerminalPage(models::SessionContext& context, models::FFI& session, int32_t terminalId, QWidget* parent)
    : QWidget(parent),
      context_(context),
      session_(session),
      terminal_id_(terminalId),
      source_{session.id(), session.id() + "_" + std::to_string(terminalId), terminalId},
      terminal_(terminal_emulator::Terminal::kDefaultMaxLines, models::TerminalModel::kDefaultRows,
                models::TerminalModel::kDefaultCols) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // The clipboard notice: a copy picture, the tip and its two buttons.
  notice_bar_ = new QWidget(this);
  notice_bar_->setObjectName(QStringLiteral("terminalClipboardNotice"));
  auto* bar = new QHBoxLayout(notice_bar_);
  bar->setContentsMargins(10, 6, 10, 6);
  auto* icon = new QLabel(notice_bar_);
  icon->setPixmap(style()->standardIcon(QStyle::SP_FileDialogDetailedView).pixmap(18, 18));
  notice_text_ = new QLabel(notice_bar_);
  notice_text_->setWordWrap(true);
  notice_negative_ = new QPushButton(notice_bar_);
  notice_positive_ = new QPushButton(notice_bar_);
  bar->addWidget(icon);
  bar->addWidget(notice_text_, 1);
  bar->addWidget(notice_negative_);
  bar->addWidget(notice_positive_);
  notice_bar_->hide();
  layout->addWidget(notice_bar_);

  view_ = new widgets::TerminalView(terminal_, this);
  layout->addWidget(view_, 1);
  setFocusProxy(view_);

  model_ = models::TerminalModel::create(session, terminalId);
  notice_ = std::make_unique<models::TerminalClipboardNotice>(
      context, models::TerminalClipboardNotice::Hooks{
                   .canWrite = [this](const models::TerminalClipboardSource& source) { return source == source_; },
                   .writeClipboard =
                       [this](const std::string& text) {
                         return writeTerminalClipboardPlatform(text, [this](const std::string& l) { context_.debug(l); });
                       },
                   .show = [this] { refreshNotice(); },
                   .dismiss =
                       [this] {
                         notice_bar_->hide();
                         notice_->noticeClosed();
                       },
               });
  notice_->coordinator.onChanged = [this] { refreshNotice(); };

  models::TerminalViewHooks& hooks = model_->hooks;
  hooks.write = [this](std::string_view bytes) {
    terminal_.write(bytes);
    view_->outputWritten();
  };
  hooks.writeClipboard = [this](const std::string& text) {
    return writeTerminalClipboardPlatform(text, [this](const std::string& l) { context_.debug(l); });
  };
  hooks.clipboardWriteBlocked = [this](const std::string& text) { notice_->handleBlocked(source_, text); };
  hooks.clipboardWriteSucceeded = [this](const std::string&) { notice_->handleSucceeded(source_); };

  terminal_.onOutput = [this](std::string_view answer) { model_->sendViewReply(std::string(answer)); };
  terminal_.onPrivateOsc = [this](std::string_view code, const std::vector<std::string>& arguments) {
    model_->handlePrivateOsc(code, arguments);
  };
  view_->onInput = [this](const std::string& bytes) { model_->sendInput(bytes); };
  view_->onPaste = [this](const QString& text) { model_->sendPaste(text.toStdString(), terminal_.bracketedPaste()); };
  view_->onResize = [this](int columns, int rows, int cellWidth, int cellHeight) {
    if (columns < 1 || rows < 1 || cellWidth < 1 || cellHeight < 1) return;
    model_->setViewSize(static_cast<uint32_t>(rows), static_cast<uint32_t>(columns), cellWidth, cellHeight);
  };

  state_changes_ = model_->listenState([this](const models::TerminalState&) {
    if (model_->state().get() != models::TerminalState::closed || !model_->exitCode()) return;
    QMetaObject::invokeMethod(
        this, [this] { if (onClosed) onClosed(); }, Qt::QueuedConnection);
  });

  QObject::connect(notice_positive_, &QPushButton::clicked, this, [this] { context_.run(notice_->positiveAction()); });
  QObject::connect(notice_negative_, &QPushButton::clicked, this, [this] { context_.run(notice_->negativeAction()); });
}

TerminalPage::~TerminalPage() {
  *alive_ = false;
  state_changes_.reset();
  notice_->coordinator.onChanged = nullptr;
  notice_->coordinator.clear();
  // The page goes: the session no longer routes this terminal's answers here; the remote terminal stays open.
  session_.unregisterTerminalModel(terminal_id_);
  model_->dispose();
  terminal_.onOutput = nullptr;
  terminal_.onPrivateOsc = nullptr;
}

void TerminalPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // After the layout has given the view its size; a page hidden again meanwhile takes nothing.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (isVisible() && view_->width() > 0 && view_->height() > 0 && !view_->hasFocus()) {
          view_->setFocus(Qt::OtherFocusReason);
        }
      },
      Qt::QueuedConnection);
}

std::string TerminalPage::tr(const std::string& key) const {
  return context_.dialogs.translate ? context_.dialogs.translate(key) : key;
}

void TerminalPage::refreshNotice() {
  const models::TerminalClipboardNoticeCoordinator& c = notice_->coordinator;
  if (!c.visible() || !c.current()) {
    notice_bar_->hide();
    return;
  }
  const bool ask = c.current()->askForPermission;
  notice_text_->setText(QString::fromStdString(tr("terminal-clipboard-write-tip")));
  notice_negative_->setText(QString::fromStdString(tr(ask ? "Decline" : "Dismiss")));
  notice_positive_->setText(QString::fromStdString(tr(ask ? "Enable" : "Copy to clipboard")));
  notice_negative_->setEnabled(c.actionsEnabled());
  notice_positive_->setEnabled(c.actionsEnabled());
  notice_bar_->show();
}

}  // namespace velmora::ui::desktop::pages

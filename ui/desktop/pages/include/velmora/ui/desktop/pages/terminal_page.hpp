#pragma once
// One remote terminal shown in a page: its emulator and view, its terminal model registered with the session (so
// the session's terminal answers reach it), and the clipboard notice of its remote program's clipboard writes.
// Output goes into the emulator and the view repaints what changed; keys, pastes (in the form the remote program
// asked for) and mouse reports go to the remote terminal; the emulator's status answers go back unless they answer
// replayed output; a clipboard write of the remote program goes through the clipboard rules and, when the user has
// not decided yet, the notice above the terminal.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "velmora/ui/desktop/widgets/terminal_view.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/terminal_clipboard_notice.hpp"
#include "velmora/ui/models/terminal_model.hpp"
#include "velmora/ui/terminal_emulator/terminal.hpp"

class QLabel;
class QPushButton;

namespace velmora::ui::desktop::pages {

class TerminalPage final : public QWidget {
 public:
  // The session must be a terminal one and outlive the page.
  TerminalPage(models::SessionContext& context, models::FFI& session, int32_t terminalId, QWidget* parent = nullptr);
  ~TerminalPage() override;

  // The remote shell has ended (its exit line is shown): told once, after the event that said so was handled, so the
  // owner may remove the page.
  std::function<void()> onClosed;

  terminal_emulator::Terminal& terminal() { return terminal_; }
  widgets::TerminalView& view() { return *view_; }
  models::TerminalModel& model() { return *model_; }
  models::TerminalClipboardNotice& notice() { return *notice_; }
  // The notice bar (hidden while no notice is shown) and its two buttons.
  QWidget* noticeBar() const { return notice_bar_; }
  QLabel* noticeText() const { return notice_text_; }
  QPushButton* noticeNegative() const { return notice_negative_; }
  QPushButton* noticePositive() const { return notice_positive_; }

 protected:
  // Shown (its tab selected): the terminal takes the keyboard, once it has a size in cells.
  void showEvent(QShowEvent* event) override;

 private:
  void refreshNotice();
  std::string tr(const std::string& key) const;

  models::SessionContext& context_;
  models::FFI& session_;
  int32_t terminal_id_;
  models::TerminalClipboardSource source_;
  terminal_emulator::Terminal terminal_;
  std::shared_ptr<models::TerminalModel> model_;
  std::unique_ptr<models::TerminalClipboardNotice> notice_;
  widgets::TerminalView* view_ = nullptr;
  QWidget* notice_bar_ = nullptr;
  QLabel* notice_text_ = nullptr;
  QPushButton* notice_negative_ = nullptr;
  QPushButton* notice_positive_ = nullptr;
  runtime::Subscription state_changes_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::desktop::pages

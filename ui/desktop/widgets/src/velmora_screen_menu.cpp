/*
 * Shows the menu of remote screens, where the user picks a screen, adds a virtual one or closes
 * it. facts reads the session model, screenMenuLook turns the result into texts and enabled flags
 * without touching the session, and rebuild draws a fresh body from them. Adding and closing go
 * through request, which starts the session's display operation; changes in that operation or in
 * the model call rebuild again. closing_ holds the id of the screen waiting for confirmation and
 * so decides which pair of buttons appears.
 */
#include "velmora/ui/desktop/widgets/velmora_screen_menu.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "velmora/base/uuid.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/desktop/widgets/velmora_workspace.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/same_tab_display.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The integer 1 is the one value that counts as on; true, 1.0, the text "1" and a missing key are
// off.
bool flag_on(const models::Json& additions, const char* name) {
  if (!additions.is_object()) return false;
  auto found = additions.find(name);
  return found != additions.end() && found->is_number_integer() && found->get<int64_t>() == 1;
}

// "velmora_owned_displays" entries in their text form (a number and its text name the same screen).
std::vector<std::string> owned_texts(const models::Json& additions) {
  std::vector<std::string> owned;
  if (!additions.is_object()) return owned;
  auto list = additions.find("velmora_owned_displays");
  if (list == additions.end() || !list->is_array()) return owned;
  // dump would put quotes around a text entry, so texts are taken as they are: 7 and "7" both
  // become 7, the form that to_string gives for a display id.
  for (const models::Json& entry : *list) owned.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
  return owned;
}

}  // namespace

// The session is locked once and held across the await, so it lives until the call has returned.
// If the session or its core is gone, the result is an error and nothing is sent.
runtime::Task<velmora::Result<void, std::string>> sendVelmoraCommand(std::weak_ptr<models::FFI> weak, std::string key,
                                                                      models::Json request) {
  auto ffi = weak.lock();
  bridge::ParlaneImpl* core = ffi ? ffi->context().core() : nullptr;
  if (core == nullptr) co_return velmora::err(std::string("the session is gone"));
  const std::string text = request.dump();
  auto sending = core->sessionSetCommon(ffi->sessionId(), key, text);
  auto sent = co_await sending;
  if (!sent) co_return velmora::err(sent.error().message);
  co_return velmora::Result<void, std::string>{};
}

namespace {

// Handles the reply for both create and remove. An empty optional means there is nothing to tell
// the user, which includes a session that has closed; a text is a message for them. The reply can
// be ahead of the list: with two screens known, display 2 is not opened and the user is asked to
// try later.
runtime::Task<velmora::Result<std::optional<std::string>, std::string>> show_new_display(std::weak_ptr<models::FFI> weak,
                                                                                          models::Json reply) {
  auto ffi = weak.lock();
  if (!ffi || ffi->closed()) co_return std::optional<std::string>();
  const models::PeerInfo& pi = ffi->ffiModel().pi;
  auto display = reply.find("display");
  if (display != reply.end() && display->is_number_integer() && display->get<int64_t>() >= 0 &&
      display->get<int64_t>() < static_cast<int64_t>(pi.displayCount())) {
    models::openMonitorInTheSameTab(static_cast<int>(display->get<int64_t>()), *ffi, pi, true, false);
    co_return std::optional<std::string>();
  }
  co_return std::optional<std::string>("屏幕列表正在更新，请稍后重试。");
}

}  // namespace

std::vector<VelmoraScreenChoice> velmoraScreenChoices(const models::PeerInfo& pi) {
  const std::vector<std::string> owned = owned_texts(pi.platformAdditions);
  std::vector<VelmoraScreenChoice> choices;
  for (std::size_t i = 0; i < pi.displays.size(); ++i) {
    const models::Display& d = pi.displays[i];
    VelmoraScreenChoice c;
    c.index = static_cast<int>(i);
    c.displayId = d.velmoraDisplayId;
    // A scale of 1 or less, 0 included, counts as 1, so there is no division by zero. A 3024 by
    // 1964 screen at scale 2 is listed as 1512 by 982; a width of 1366 at scale 1.25 gives 1092.8,
    // rounded to 1093.
    const double scale = d.scale > 1 ? d.scale : 1.0;
    c.width = static_cast<int64_t>(std::llround(static_cast<double>(d.width) / scale));
    c.height = static_cast<int64_t>(std::llround(static_cast<double>(d.height) / scale));
    c.owned = std::find(owned.begin(), owned.end(), std::to_string(d.velmoraDisplayId)) != owned.end();
    choices.push_back(c);
  }
  return choices;
}

ScreenMenuLook screenMenuLook(const ScreenMenuFacts& facts) {
  ScreenMenuLook look;
  const auto& choices = facts.choices;
  look.header = std::to_string(choices.size()) + " 块可用";
  for (const VelmoraScreenChoice& c : choices) {
    // A currentDisplay of -1, the view of all screens, matches no index; current then stays empty
    // and closing is disabled.
    if (c.index == facts.currentDisplay && !look.current) look.current = c;
  }
  if (facts.closing) {
    for (const VelmoraScreenChoice& c : choices) {
      if (c.displayId == *facts.closing && !look.closeTarget) look.closeTarget = c;
      // The fallback is the first screen that is not closing: closing screen 1 names screen 2,
      // closing screen 2 names screen 1. It serves the wording of the question; the request
      // carries just the closing id.
      if (c.displayId != *facts.closing && !look.fallback) look.fallback = c;
    }
  }
  look.management = (facts.platform == "Mac OS" || facts.platform == "Windows") &&
                    flag_on(facts.platformAdditions, "velmora_display_management");
  look.workspace = flag_on(facts.platformAdditions, "velmora_workspace");
  look.allScreensRow = facts.multiUiSession && choices.size() > 1;
  // If the screen to close has left the list, or no other is left, there is no question and
  // rebuild goes back to the add and close buttons.
  if (look.closeTarget && look.fallback) {
    look.confirmation = "关闭屏幕 " + std::to_string(look.closeTarget->index + 1) + "？\n画面将切换到屏幕 " +
                        std::to_string(look.fallback->index + 1) + "，远控连接继续保留。";
  }
  look.addEnabled = !facts.busy && facts.canModify;
  look.closeEnabled = look.current && look.current->owned && choices.size() > 1 && facts.canModify && !facts.busy;
  if (choices.size() == 1 || facts.currentDisplay == -1 || !facts.canModify) {
    // Missing permission is named first because it blocks adding as well as closing.
    look.info = !facts.canModify        ? "当前没有修改屏幕的控制权限。"
                : choices.size() == 1 ? "这是唯一可用屏幕，暂不能关闭。"
                                      : "先选择一块虚拟屏，即可关闭。";
  }
  return look;
}

std::string screenRowTitle(const VelmoraScreenChoice& choice) {
  return "屏幕 " + std::to_string(choice.index + 1) + (choice.owned ? " · 虚拟屏" : "");
}

// 1080 by 1920 is marked as portrait; a square screen is not.
std::string screenRowSubtitle(const VelmoraScreenChoice& choice) {
  return std::to_string(choice.width) + " × " + std::to_string(choice.height) +
         (choice.width < choice.height ? " · 竖屏" : "");
}

// A new request_id is made on each call, so repeating an action gives a separate request. A remove
// with no chosen screen carries null as its display.
models::Json screenMenuRequest(const std::string& action, std::optional<int64_t> closing) {
  models::Json request;
  request["action"] = action;
  request["request_id"] = velmora::uuid_text(velmora::random_uuid_v4());
  if (action == "create") {
    request["width"] = 2048;
    request["height"] = 1152;
  } else if (action == "remove") {
    request["display"] = closing ? models::Json(*closing) : models::Json(nullptr);
  }
  return request;
}

VelmoraScreenMenu::VelmoraScreenMenu(std::shared_ptr<models::FFI> ffi, std::function<void(int)> onSelect,
                                     QWidget* individualWindows, QWidget* parent)
    : QWidget(parent), ffi_(std::move(ffi)), on_select_(std::move(onSelect)), individual_windows_(individualWindows) {
  setObjectName(QStringLiteral("VelmoraScreenMenu"));
  setFixedWidth(kWidth);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(12, 12, 12, 12);
  subscriptions_.push_back(ffi_->ffiModel().listen([this] { rebuild(); }));
  subscriptions_.push_back(ffi_->ffiModel().displayOperation.listen([this] { rebuild(); }));
  rebuild();
}

VelmoraScreenMenu::~VelmoraScreenMenu() { *alive_ = false; }

ScreenMenuFacts VelmoraScreenMenu::facts() const {
  const models::FfiModel& model = ffi_->ffiModel();
  ScreenMenuFacts facts;
  facts.choices = velmoraScreenChoices(model.pi);
  facts.currentDisplay = model.pi.currentDisplay;
  facts.platform = model.pi.platform;
  facts.platformAdditions = model.pi.platformAdditions;
  facts.busy = model.displayOperation.pending();
  facts.canModify = model.keyboard() && !ffi_->closed();
  facts.multiUiSession = model.pi.multiUiSession;
  facts.closing = closing_;
  return facts;
}

// index is a position in the screen list, or -1 for all screens. A choice also drops an open close
// question and an old error, so neither stays beside the new view.
void VelmoraScreenMenu::choose(int index) {
  if (facts().busy) return;
  closing_.reset();
  ffi_->ffiModel().displayOperation.clearError();
  if (on_select_) on_select_(index);
  rebuild();
}

void VelmoraScreenMenu::addScreen() {
  // Cleared first so that the menu shows the add button's waiting text during the request and not
  // the close question.
  closing_.reset();
  request("create");
}

// Sends nothing yet: it stores the screen and lets rebuild ask for confirmation. The id is stored
// and not the index, because indexes shift when a screen leaves the list and the question must
// still mean the same screen.
void VelmoraScreenMenu::chooseClose() {
  if (!look_.current || !look_.current->owned) return;
  closing_ = look_.current->displayId;
  ffi_->ffiModel().displayOperation.clearError();
  rebuild();
}

void VelmoraScreenMenu::cancelClose() {
  closing_.reset();
  ffi_->ffiModel().displayOperation.clearError();
  rebuild();
}

void VelmoraScreenMenu::confirmClose() { request("remove"); }

void VelmoraScreenMenu::request(const std::string& action) {
  models::VelmoraDisplayOperation& operation = ffi_->ffiModel().displayOperation;
  // Tested again here because the state can have changed since the buttons were drawn.
  if (operation.pending() || ffi_->closed() || !ffi_->ffiModel().keyboard()) return;
  models::Json request = screenMenuRequest(action, closing_);
  const std::weak_ptr<models::FFI> weak = ffi_;
  const std::weak_ptr<bool> alive = alive_;
  // Both callbacks hold the session weakly and do not touch the menu, so they can run after it has
  // closed.
  runtime::Task<void> running = operation.run([weak](models::Json reply) { return show_new_display(weak, std::move(reply)); },
                                              std::move(request),
                                              [weak](models::Json r) { return sendVelmoraDisplay(weak, std::move(r)); });
  // The request outlives the menu when the menu closes first; its end clears the choice only while shown.
  ffi_->context().run([](runtime::Task<void> task, std::weak_ptr<bool> shown, VelmoraScreenMenu* menu) -> runtime::Task<void> {
    // The task, the flag and the menu are parameters because those are copied into the coroutine,
    // while captures would go away with the temporary lambda. shown is tested before menu is used,
    // since that pointer may be stale by then.
    co_await task;
    if (shown.expired()) co_return;
    // closing_ is kept until the operation ends, so that the confirm button can show its waiting
    // text during a removal.
    menu->closing_.reset();
    menu->rebuild();
  }(std::move(running), alive, this));
  rebuild();
}

void VelmoraScreenMenu::rebuild() {
  look_ = screenMenuLook(facts());
  // These two widgets are reused, so they are moved out of body_ first; as its children they would
  // be deleted with it.
  for (QWidget* kept : {individual_windows_.data(), workspace_.data()}) {
    if (kept != nullptr && body_ != nullptr && kept->parentWidget() == body_) {
      kept->hide();
      kept->setParent(this);
    }
  }
  if (body_ != nullptr) {
    // A rebuild can come from a click on one of the old rows: they go once that click has been handled, and
    // leave the menu at once.
    layout_->removeWidget(body_);
    body_->hide();
    body_->setParent(nullptr);
    body_->deleteLater();
  }
  body_ = new QWidget(this);
  auto* v = new QVBoxLayout(body_);
  v->setContentsMargins(0, 0, 0, 0);
  const ScreenMenuFacts now = facts();

  auto* header = new QHBoxLayout();
  header->addWidget(new QLabel(QStringLiteral("屏幕"), body_));
  header->addStretch(1);
  auto* count = new QLabel(q(look_.header), body_);
  count->setObjectName(QStringLiteral("ScreenCount"));
  header->addWidget(count);
  v->addLayout(header);

  auto* rows = new QWidget(body_);
  auto* rows_layout = new QVBoxLayout(rows);
  rows_layout->setContentsMargins(0, 0, 0, 0);
  auto add_row = [&](int index, const std::string& title, const std::string& subtitle, bool current) {
    auto* row = new QPushButton(rows);
    row->setObjectName(QStringLiteral("ScreenRow%1").arg(index));
    row->setFlat(!current);
    // A click flips the check by itself; the rebuild at the end of choose draws it again from
    // currentDisplay.
    row->setCheckable(true);
    row->setChecked(current);
    row->setEnabled(!now.busy);
    row->setText(q(title + (subtitle.empty() ? "" : "\n" + subtitle) + (current ? "\n当前查看" : "")));
    row->setAccessibleName(q(title));
    connect(row, &QPushButton::clicked, this, [this, index] { choose(index); });
    rows_layout->addWidget(row);
  };
  for (const VelmoraScreenChoice& c : now.choices) {
    add_row(c.index, screenRowTitle(c), screenRowSubtitle(c), look_.current && look_.current->index == c.index);
  }
  if (look_.allScreensRow) add_row(-1, "全部屏幕", "", now.currentDisplay == -1);
  // This counts screens, not rows: three screens plus the all-screens row make four rows without
  // scrolling, while a fourth screen brings in the scroll area.
  if (now.choices.size() > 3) {
    auto* scroll = new QScrollArea(body_);
    scroll->setWidget(rows);
    scroll->setWidgetResizable(true);
    scroll->setMaximumHeight(310);
    scroll->setFrameShape(QFrame::NoFrame);
    v->addWidget(scroll);
  } else {
    v->addWidget(rows);
  }
  auto separator = [&] {
    auto* line = new QFrame(body_);
    line->setFrameShape(QFrame::HLine);
    v->addWidget(line);
  };
  if (individual_windows_ && now.choices.size() > 1) {
    separator();
    individual_windows_->setParent(body_);
    v->addWidget(individual_windows_);
    // setParent hides a widget, so it has to be shown again after each move.
    individual_windows_->show();
  }
  if (look_.management) {
    separator();
    if (!look_.confirmation.empty()) {
      auto* confirm = new QLabel(q(look_.confirmation), body_);
      confirm->setObjectName(QStringLiteral("ScreenCloseConfirmation"));
      confirm->setTextFormat(Qt::PlainText);
      v->addWidget(confirm);
    }
    auto* buttons = new QHBoxLayout();
    auto button = [&](const char* name, const std::string& label, bool enabled, void (VelmoraScreenMenu::*act)()) {
      auto* b = new QPushButton(q(label), body_);
      b->setObjectName(QString::fromUtf8(name));
      b->setEnabled(enabled);
      // act is captured by copy because the click comes long after this call of rebuild has ended.
      connect(b, &QPushButton::clicked, this, [this, act] { (this->*act)(); });
      buttons->addWidget(b);
    };
    if (look_.confirmation.empty()) {
      button("ScreenAdd", now.busy ? "正在创建…" : "新增虚拟屏", look_.addEnabled, &VelmoraScreenMenu::addScreen);
      button("ScreenClose", "关闭虚拟屏", look_.closeEnabled, &VelmoraScreenMenu::chooseClose);
    } else {
      button("ScreenCancelClose", "取消", !now.busy, &VelmoraScreenMenu::cancelClose);
      button("ScreenConfirmClose", now.busy ? "正在关闭…" : "确认关闭", !now.busy, &VelmoraScreenMenu::confirmClose);
    }
    v->addLayout(buttons);
    if (!look_.info.empty()) {
      auto* info = new QLabel(q(look_.info), body_);
      info->setObjectName(QStringLiteral("ScreenInfo"));
      v->addWidget(info);
    }
  }
  if (look_.workspace) {
    separator();
    auto* row = new QHBoxLayout();
    auto* desk = new QLabel(QStringLiteral("系统桌面\n跟随对方系统快捷键"), body_);
    desk->setObjectName(QStringLiteral("ScreenWorkspaceRow"));
    row->addWidget(desk, 1);
    // Made once and kept across rebuilds; it is deleted when the other side no longer reports the
    // workspace flag.
    if (!workspace_) workspace_ = new VelmoraWorkspaceButtons(ffi_, this);
    workspace_->setParent(body_);
    row->addWidget(workspace_);
    workspace_->show();
    v->addLayout(row);
  } else if (workspace_) {
    delete workspace_.data();
  }
  // This stands outside the management block, so an error is visible even where adding and closing
  // are not offered.
  if (const auto& error = ffi_->ffiModel().displayOperation.error()) {
    auto* shown = new QLabel(q(*error), body_);
    shown->setObjectName(QStringLiteral("ScreenError"));
    shown->setTextFormat(Qt::PlainText);
    shown->setStyleSheet(QStringLiteral("color:#d64545;"));
    shown->setWordWrap(true);
    v->addWidget(shown);
  }
  layout_->addWidget(body_);
  // The new body can be taller or shorter than the old one; the width stays fixed.
  adjustSize();
}

}  // namespace velmora::ui::desktop::widgets

/*
 * Lets the user switch workspaces on the remote side and shows whether that is possible.
 * VelmoraWorkspaceActions sends commands through the session, takes the replies from
 * workspaceState and keeps the last accepted one in state_. One request is current at a time,
 * known by pending_id_, and a reply must match both its id and the current display. After a move,
 * the workspace token is compared with the one seen before, and further queries follow until it
 * changes or the time limit passes. look() derives the button states and texts from all this, and
 * VelmoraWorkspaceButtons applies them on each change notice.
 */
#include "velmora/ui/desktop/widgets/velmora_workspace.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "velmora/base/uuid.hpp"
#include "velmora/ui/desktop/widgets/velmora_screen_menu.hpp"
#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::desktop::widgets {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Only a JSON true counts; an absent key, 1 or "true" gives false.
bool is_true(const models::Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

bool is_text(const models::Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string();
}

// A member in text form: a text as it is, another value in its JSON form, "" when absent.
std::string text_of(const models::Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

std::optional<std::string> token_of(const models::Json& object) {
  // The type test must come first, because reading an absent key from a constant object is not
  // allowed.
  return is_text(object, "token") ? std::optional<std::string>(object["token"].get<std::string>()) : std::nullopt;
}

runtime::Task<void> send_workspace(std::weak_ptr<models::FFI> ffi, models::Json request, std::weak_ptr<bool> alive,
                                   std::function<void()> failed) {
  runtime::Task<velmora::Result<void, std::string>> sending =
      sendVelmoraCommand(std::move(ffi), "velmora-workspace", std::move(request));
  auto sent = co_await sending;
  // The callback uses the actions object, so it is skipped once that object has released its flag.
  if (!sent && !alive.expired()) failed();
}

}  // namespace

VelmoraWorkspaceActions::VelmoraWorkspaceActions(std::shared_ptr<models::FFI> ffi)
    : ffi_(std::move(ffi)), scheduler_(ffi_->context().scheduler) {
  subscriptions_.push_back(ffi_->ffiModel().workspaceState.listen([this](const models::Json& reply) { receive(reply); }));
  subscriptions_.push_back(ffi_->ffiModel().listen([this] { changed(); }));
  schedulePoll();
  const std::weak_ptr<bool> alive = alive_;
  // The first query is posted instead of sent here, so the owner can subscribe before the notice
  // that send() gives.
  scheduler_.post([this, alive] {
    if (!alive.expired()) query();
  });
}

VelmoraWorkspaceActions::~VelmoraWorkspaceActions() { *alive_ = false; }

runtime::Subscription VelmoraWorkspaceActions::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

// The counter carries no meaning of its own; raising it gives listeners a new value to react to.
void VelmoraWorkspaceActions::notify() {
  changes_.update([](uint64_t& n) { ++n; });
}

void VelmoraWorkspaceActions::schedulePoll() {
  const std::weak_ptr<bool> alive = alive_;
  poll_ = runtime::ScopedTimer(scheduler_.post_after(kPoll, [this, alive] {
    if (alive.expired()) return;
    // The next tick is set first, so polling goes on even when query() decides to send nothing.
    schedulePoll();
    query();
  }));
}

bool VelmoraWorkspaceActions::supported() const {
  const models::Json& additions = ffi_->ffiModel().pi.platformAdditions;
  auto found = additions.find("velmora_workspace");
  return found != additions.end() && found->is_number_integer() && found->get<int64_t>() == 1;
}

bool VelmoraWorkspaceActions::allowed() const {
  const models::FfiModel& model = ffi_->ffiModel();
  return supported() && !ffi_->closed() && !model.viewOnly && model.keyboard() && model.pi.currentDisplay >= 0;
}

// The explicit flag decides when the state has one. Without it, a state that gives a text reason
// for both directions is taken as following the shortcuts.
bool VelmoraWorkspaceActions::followsSystemShortcuts() const {
  if (state_.contains("system_shortcuts")) return is_true(state_, "system_shortcuts");
  return is_text(state_, "left_reason") && is_text(state_, "right_reason");
}

void VelmoraWorkspaceActions::query() {
  if (!allowed()) return;
  const runtime::TimePoint now = scheduler_.now();
  // An unanswered request blocks new queries until kGiveUp has passed. After that the old state is
  // dropped and a fresh id is used, so a late reply to the old request no longer matches.
  if (pending_id_ && sent_at_ && now - *sent_at_ < kGiveUp) return;
  if (pending_id_) {
    state_ = models::Json::object();
    move_started_.reset();
    expected_token_.reset();
    status_ = kWorkspaceNoReply;
  }
  send("query");
}

void VelmoraWorkspaceActions::send(const std::string& action) {
  if (!allowed()) return;
  const std::string id = velmora::uuid_text(velmora::random_uuid_v4());
  // A move or overview may replace a query that is still waiting; the reply to that query is then
  // ignored because its id differs.
  pending_id_ = id;
  request_display_ = ffi_->ffiModel().pi.currentDisplay;
  sent_at_ = scheduler_.now();
  models::Json request;
  request["action"] = action;
  request["request_id"] = id;
  request["display"] = *request_display_;
  // Tells the other side which workspace state the command was based on, or null when no token is
  // known. A query needs no such check.
  if (action != "query") request["expected"] = token_of(state_) ? models::Json(*token_of(state_)) : models::Json(nullptr);
  notify();
  runtime::start_detached(send_workspace(ffi_, std::move(request), alive_, [this, id] {
    // A newer request has taken over, so this failure must not wipe its state.
    if (pending_id_ != id) return;
    pending_id_.reset();
    state_ = models::Json::object();
    status_ = "工作区状态暂不可用";
    notify();
  }));
}

void VelmoraWorkspaceActions::move(bool previous) {
  // Without a token there is nothing to compare the next replies with, so a move could not be
  // confirmed. A move still under way blocks another.
  if (!allowed() || !followsSystemShortcuts() || move_started_ || !token_of(state_)) return;
  lasting_note_.clear();
  unchanged_token_.reset();
  expected_token_ = token_of(state_);
  // Set before send(), whose notice already lets listeners show the move.
  move_started_ = scheduler_.now();
  send(previous ? "previous" : "next");
}

// Relies on send() for the permission check and, unlike move(), starts no watch on the token.
void VelmoraWorkspaceActions::overview() { send("overview"); }

void VelmoraWorkspaceActions::receive(const models::Json& reply) {
  if (!allowed() || !reply.is_object() || !pending_id_ || text_of(reply, "request_id") != *pending_id_) return;
  auto display = reply.find("display");
  if (display == reply.end() || !display->is_number_integer() ||
      display->get<int64_t>() != ffi_->ffiModel().pi.currentDisplay) {
    return;
  }
  pending_id_.reset();
  state_ = reply;
  const std::optional<std::string> token = token_of(reply);
  // The note about a failed move stays through later replies with the same token and goes once the
  // token differs.
  if (unchanged_token_ && token != unchanged_token_) {
    unchanged_token_.reset();
    lasting_note_.clear();
  }
  const std::string error = text_of(reply, "error");
  status_ = !error.empty() ? error : lasting_note_;
  if (move_started_) {
    // The other side reports no error but the token has not changed. After a move from "a", a
    // reply with "a" asks again after kRecheck, while "b" ends the move. If "a" still comes after
    // kGiveUp, the move counts as not done.
    if (error.empty() && is_true(reply, "supported") && (!token || token == expected_token_)) {
      if (scheduler_.now() - *move_started_ <= kGiveUp) {
        status_ = "正在切换工作区";
        const std::weak_ptr<bool> alive = alive_;
        recheck_ = runtime::ScopedTimer(scheduler_.post_after(kRecheck, [this, alive] {
          if (!alive.expired()) query();
        }));
      } else {
        move_started_.reset();
        expected_token_.reset();
        unchanged_token_ = token;
        lasting_note_ = kWorkspaceNotMoved;
        status_ = kWorkspaceNotMoved;
      }
    } else {
      move_started_.reset();
      expected_token_.reset();
    }
  }
  notify();
}

void VelmoraWorkspaceActions::changed() {
  // What is known belongs to one display and to a session that may be controlled, so losing either
  // drops it. The next poll then asks afresh.
  if (!allowed() || (request_display_ && *request_display_ != ffi_->ffiModel().pi.currentDisplay)) reset();
  notify();
}

void VelmoraWorkspaceActions::reset() {
  state_ = models::Json::object();
  pending_id_.reset();
  expected_token_.reset();
  move_started_.reset();
  request_display_.reset();
  unchanged_token_.reset();
  lasting_note_.clear();
}

WorkspaceButtonsLook VelmoraWorkspaceActions::look() const {
  WorkspaceButtonsLook look;
  const bool ok = allowed();
  auto display = state_.find("display");
  // A state read for another display must not enable the move buttons here.
  const bool same_display = display != state_.end() && display->is_number_integer() &&
                            display->get<int64_t>() == ffi_->ffiModel().pi.currentDisplay;
  const bool can_move = ok && is_true(state_, "supported") && followsSystemShortcuts() && !moving() && same_display;
  look.previous = can_move && is_true(state_, "can_left");
  look.next = can_move && is_true(state_, "can_right");
  const models::Json& additions = ffi_->ffiModel().pi.platformAdditions;
  auto overview = additions.find("velmora_workspace_overview");
  look.overviewExists = overview != additions.end() && overview->is_number_integer() && overview->get<int64_t>() == 1;
  look.overview = ok && !pending_id_ && is_true(state_, "can_overview");
  // The first matching case wins, from the lasting obstacles down to the message of the last
  // reply.
  if (!supported()) {
    look.status = "对方版本暂不支持工作区切换";
  } else if (!ok) {
    look.status = "当前没有工作区控制权限";
  } else if (is_true(state_, "supported") && !followsSystemShortcuts()) {
    look.status = "对方需更新后才能跟随系统快捷键";
  } else if (moving()) {
    look.status = "正在切换工作区";
  } else {
    look.status = status_;
  }
  const std::string left = text_of(state_, "left_reason");
  const std::string right = text_of(state_, "right_reason");
  const std::string overview_reason = state_.contains("overview_reason") ? text_of(state_, "overview_reason")
                                                                         : std::string("正在读取桌面总览状态");
  // An enabled button shows its label with the status added; a disabled one shows its reason, then
  // the status, then the fixed text. The status is read through look, so it has to be set before
  // the first call.
  auto tip = [&](bool enabled, const char* label, const std::string& reason, const char* otherwise) {
    if (enabled) return std::string(label) + (look.status.empty() ? "" : " · " + look.status);
    if (!reason.empty()) return reason;
    return !look.status.empty() ? look.status : std::string(otherwise);
  };
  look.previousTip = tip(look.previous, "上一个工作区", left, "左侧没有工作区");
  look.nextTip = tip(look.next, "下一个工作区", right, "右侧没有工作区");
  look.overviewTip = tip(look.overview, "桌面总览", overview_reason, "桌面总览");
  return look;
}

VelmoraWorkspaceButtons::VelmoraWorkspaceButtons(std::shared_ptr<models::FFI> ffi, QWidget* parent)
    : QWidget(parent), actions_(std::move(ffi)) {
  setObjectName(QStringLiteral("VelmoraWorkspaceButtons"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* row = new QHBoxLayout();
  auto make = [&](const char* name, const char* label, std::function<void()> act) {
    auto* b = new QToolButton(this);
    b->setObjectName(QString::fromUtf8(name));
    b->setFixedSize(36, 36);
    b->setText(QString::fromUtf8(label));
    b->setAccessibleName(QString::fromUtf8(label));
    connect(b, &QToolButton::clicked, this, std::move(act));
    row->addWidget(b);
    return b;
  };
  previous_ = make("WorkspacePrevious", "上一个工作区", [this] { actions_.move(true); });
  next_ = make("WorkspaceNext", "下一个工作区", [this] { actions_.move(false); });
  row->addSpacing(8);
  overview_ = make("WorkspaceOverview", "桌面总览", [this] { actions_.overview(); });
  column->addLayout(row);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("WorkspaceStatus"));
  status_->setTextFormat(Qt::PlainText);
  column->addWidget(status_);
  changes_ = actions_.listen([this] { rebuild(); });
  // Gives the widgets their first look, before a change has been reported.
  rebuild();
}

VelmoraWorkspaceButtons::~VelmoraWorkspaceButtons() = default;

void VelmoraWorkspaceButtons::rebuild() {
  const WorkspaceButtonsLook look = actions_.look();
  previous_->setEnabled(look.previous);
  previous_->setToolTip(q(look.previousTip));
  next_->setEnabled(look.next);
  next_->setToolTip(q(look.nextTip));
  // The overview button is hidden when the other side does not announce the feature, and merely
  // disabled when it is announced but not possible now.
  overview_->setVisible(look.overviewExists);
  overview_->setEnabled(look.overview);
  overview_->setToolTip(q(look.overviewTip));
  status_->setText(q(look.status));
  status_->setVisible(!look.status.empty());
}

}  // namespace velmora::ui::desktop::widgets

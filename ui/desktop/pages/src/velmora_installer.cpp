/*
 * Polls the core for the install state and sends it the install command when a button is pressed.
 * The state object turns JSON answers into plain fields and calls its changed callback; the widget
 * that owns it then redraws from those fields. Work runs in detached coroutines, so the refreshing
 * and confirming flags turn away calls that would overlap a pending read or dialog. A shared alive
 * flag tells resumed code that the state is gone. The callback is set before the state starts, so
 * that the first answer reaches the page.
 */
#include "velmora/ui/desktop/pages/velmora_installer.hpp"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/velmora_devices.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::pages {

namespace {

using nlohmann::json;

// Throws on every outcome but a JSON object (no core, a failed call, broken JSON, a list or a
// number), so refresh() handles them in one catch. The key is taken by value because it must last
// across the await.
runtime::Task<json> read_object(bridge::ParlaneImpl* core, std::string key) {
  if (core == nullptr) throw std::runtime_error("unbound");
  auto asked = core->mainGetCommon(key);
  auto answer = co_await std::move(asked);
  if (!answer) throw std::runtime_error(answer.error().message);
  // With exceptions turned off, a parse error gives a discarded value, which fails the object test
  // below.
  json value = json::parse(*answer, nullptr, false);
  if (!value.is_object()) throw std::runtime_error(key + " is no JSON object");
  co_return value;
}

// A missing key reads as empty text, but a key of another type throws: {} gives an empty stage,
// {"stage": 3} fails the whole refresh.
std::string text_or_throw(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return {};
  if (!found->is_string()) throw std::runtime_error(std::string(key) + " is no text");
  return found->get<std::string>();
}

QLabel* plain(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// Yields true only after a press on the confirm button. The cancel button, the dialog's own cancel
// and a failed or valueless answer all count as false. The repair flag changes the wording, not
// the result.
runtime::Task<bool> velmoraConfirmInstallation(common::OverlayDialogManager& dialogs, bool repair) {
  auto asked = dialogs.show<bool>([repair](common::DialogControls<bool>& controls) {
    common::CustomAlertDialog d;
    d.title = common::text(repair ? "修复后台并继续升级？" : "结束远程会话并继续升级？");
    common::TextNode body;
    body.text = repair ? "目前无法确认旧后台的连接状态。继续后，安装程序会停止本机 Velmora 的后台和窗口，可能中断正在进行的远程连接，然后自动完成升级并检查新版服务。\n\n请先保存远程电脑上的工作。其他软件的连接不受影响。"
                       : "继续后将结束本机全部 Velmora 远程连接，包括你控制其他电脑、其他电脑控制本机的会话，并关闭旧版窗口。安装程序随后自动升级并恢复后台服务。\n\n请先保存远程电脑上的工作。升级后需要重新连接。";
    common::BoxNode box;
    box.max_width = 420;
    box.child.push_back(body);
    d.content = box;
    common::ButtonNode cancel;
    cancel.label = "取消";
    cancel.text_style = true;
    cancel.on_pressed = [controls] { controls.close(false); };
    common::ButtonNode confirm;
    confirm.label = repair ? "确认修复并升级" : "确认结束并升级";
    confirm.on_pressed = [controls] { controls.close(true); };
    d.actions = common::Nodes{cancel, confirm};
    d.min_width = 520;
    d.max_width = 520;
    d.onCancel = [controls] { controls.close(false); };
    return d;
  });
  auto answer = co_await std::move(asked);
  co_return answer && answer->value_or(false);
}

VelmoraInstallerState::VelmoraInstallerState(VelmoraInstallerDeps deps) : deps_(std::move(deps)) {}

// Clears the flag before the members go, since suspended coroutines hold their own share of it and
// can outlive this object.
VelmoraInstallerState::~VelmoraInstallerState() {
  *alive_ = false;
  timer_.cancel();
}

void VelmoraInstallerState::start() {
  runtime::start_detached(refresh());
  arm();
}

// The timer fires once, so its callback arms it again. Without a scheduler there is no polling.
void VelmoraInstallerState::arm() {
  if (deps_.scheduler == nullptr) return;
  std::weak_ptr<bool> alive = alive_;
  timer_ = runtime::ScopedTimer(deps_.scheduler->post_after(std::chrono::seconds(1), [this, alive] {
    // Both tests are needed: a suspended coroutine can keep the flag allocated after the state is
    // destroyed, and then the pointer has not expired but the flag reads false.
    if (alive.expired() || !*alive.lock()) return;
    runtime::start_detached(refresh());
    arm();
  }));
}

// Both answers must arrive before the stage or version fields change, so a failed read leaves the
// last known values in place beside an error message. A call during a pending read returns at
// once.
runtime::Task<void> VelmoraInstallerState::refresh() {
  if (refreshing) co_return;
  std::shared_ptr<bool> alive = alive_;
  refreshing = true;
  bool failed = false;
  try {
    auto info_read = read_object(deps_.core(), "velmora-install-info");
    const json info = co_await std::move(info_read);
    auto state_read = read_object(deps_.core(), "velmora-install-state");
    const json state = co_await std::move(state_read);
    if (!*alive) co_return;
    // The key is looked up first because reading a missing key of a const JSON object is
    // undefined. The text "true" does not count as installed.
    installed = info.contains("installed") && info["installed"] == true;
    installedVersion = common::velmoraInstalledVersion(info.dump());
    stage = text_or_throw(state, "stage");
    installing = stage == "installing";
    done = stage == "done";
    message = text_or_throw(state, "message");
  } catch (const std::exception&) {
    failed = true;
  }
  // Tested again because a read can also fail after the object is gone, and the catch leads here.
  if (!*alive) co_return;
  if (failed) message = "暂时无法读取安装状态，请稍后重试。";
  // Cleared after success and failure alike; otherwise each later refresh would return at its
  // first line.
  refreshing = false;
  if (changed) changed();
}

// Sends the install command, or the open command once done is set. Stage active or unknown first
// needs a confirmation, which picks the mode: end-sessions for active, repair for unknown. A
// recheck skips the dialog and leaves the mode empty. Without a dialog manager the question counts
// as refused.
runtime::Task<void> VelmoraInstallerState::install(bool recheck) {
  if (installing || confirming) co_return;
  std::shared_ptr<bool> alive = alive_;
  std::string mode;
  if (!done && !recheck && (stage == "active" || stage == "unknown")) {
    const bool repair = stage == "unknown";
    confirming = true;
    bool confirmed = false;
    if (deps_.dialogs != nullptr) {
      auto asked = velmoraConfirmInstallation(*deps_.dialogs, repair);
      confirmed = co_await std::move(asked);
    }
    if (!*alive) co_return;
    confirming = false;
    if (!confirmed) co_return;
    mode = repair ? "repair" : "end-sessions";
  }
  installing = true;
  message = "正在准备安装，请完成系统管理员确认。";
  if (changed) changed();
  try {
    bridge::ParlaneImpl* core = deps_.core();
    if (core == nullptr) throw std::runtime_error("unbound");
    auto written = core->mainSetCommon(done ? "velmora-install-open" : "velmora-install", mode);
    auto ok = co_await std::move(written);
    if (!ok) throw std::runtime_error(ok.error().message);
    if (!*alive) co_return;
    // The write can succeed and still leave a text here, which ends the attempt and is shown as it
    // stands. An empty result leads to a fresh read of the stage instead.
    auto result = core->mainGetCommonSync("velmora-setting-result");
    if (!result) throw std::runtime_error(result.error().message);
    if (!result->empty()) {
      installing = false;
      message = *result;
      if (changed) changed();
    } else {
      auto refreshed = refresh();
      co_await std::move(refreshed);
    }
  } catch (const std::exception&) {
    if (!*alive) co_return;
    installing = false;
    message = "操作未完成，请重试。";
    if (changed) changed();
  }
}

// Installing is tested first because install() sets it while stage may still hold an older value
// such as active.
std::string VelmoraInstallerState::primaryLabel() const {
  if (installing) return "正在安装，请稍候";
  if (done) return "打开 Velmora";
  if (stage == "active") return "结束会话并继续升级";
  if (stage == "unknown") return "修复后台并继续升级";
  return installed ? "安装新版本" : "安装 Velmora";
}

bool VelmoraInstallerState::offersRecheck() const {
  return (stage == "active" || stage == "unknown") && !installing && !done;
}

// Version, build and theme are read before deps is moved into the state. The widgets that
// rebuild() touches must exist before its first call.
VelmoraInstaller::VelmoraInstaller(VelmoraInstallerDeps deps, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("VelmoraInstaller"));
  namespace kit = desktop::widgets;
  const common::ThemeData theme = kit::VelmoraTheme::of(kit::ThemeContext{deps.theme});
  const std::string version = deps.version;
  const std::string build = deps.build;
  state_ = std::make_unique<VelmoraInstallerState>(std::move(deps));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(48, 24, 48, 24);
  heading_ = plain("连接你的另一台电脑", this);
  column->addWidget(heading_);
  column->addWidget(plain("屏幕相连，操作自如。\n在你的电脑之间，自然地切换。", this));
  column->addWidget(plain("macOS  ·  Intel 芯片", this));
  auto* panel_body = new QWidget(this);
  auto* panel = new QVBoxLayout(panel_body);
  title_ = plain("安装 Velmora", panel_body);
  panel->addWidget(title_);
  panel->addWidget(plain(version.empty() ? std::string("正在读取安装版本…") : "版本 " + version +
                                                                              (build.empty() ? "" : "  Build " + build),
                         panel_body));
  installed_line_ = plain("", panel_body);
  panel->addWidget(installed_line_);
  for (const char* line : {"自动处理后台服务：升级前检查连接，完成后恢复后台服务。",
                           "保留已有设置：保留设备配对与接入账号，重新核对系统权限。",
                           "由系统确认安装：在 macOS 窗口中确认管理员身份。"}) {
    panel->addWidget(plain(line, panel_body));
  }
  message_ = plain("", panel_body);
  message_->setAccessibleDescription(QStringLiteral("live"));
  panel->addWidget(message_);
  progress_ = new QProgressBar(panel_body);
  // A range from 0 to 0 makes Qt show a busy bar without a percentage.
  progress_->setRange(0, 0);
  panel->addWidget(progress_);
  primary_ = new QPushButton(panel_body);
  recheck_ = new QPushButton(QStringLiteral("重新检查并安装"), panel_body);
  panel->addWidget(primary_);
  panel->addWidget(recheck_);
  note_ = plain("", panel_body);
  panel->addWidget(note_);
  column->addWidget(new kit::VelmoraPanel(theme, panel_body, 24, this));
  column->addStretch(1);
  connect(primary_, &QPushButton::clicked, this, [this] { runtime::start_detached(state_->install(false)); });
  connect(recheck_, &QPushButton::clicked, this, [this] { runtime::start_detached(state_->install(true)); });
  state_->changed = [this] { rebuild(); };
  rebuild();
  state_->start();
}

// Detaches the callback first, so the state cannot call rebuild() on a widget being destroyed.
VelmoraInstaller::~VelmoraInstaller() { state_->changed = nullptr; }

void VelmoraInstaller::rebuild() {
  const VelmoraInstallerState& s = *state_;
  heading_->setText(s.done ? QStringLiteral("安装完成，开始连接")
                           : s.installed ? QStringLiteral("让连接，保持顺畅") : QStringLiteral("连接你的另一台电脑"));
  title_->setText(s.done ? QStringLiteral("Velmora 已安装") : s.installed ? QStringLiteral("升级 Velmora") : QStringLiteral("安装 Velmora"));
  installed_line_->setVisible(s.installed && !s.done);
  installed_line_->setText(s.installedVersion.empty() ? QStringLiteral("已安装版本暂不可用")
                                                      : QString::fromStdString("已安装  " + s.installedVersion));
  message_->setText(QString::fromStdString(s.message));
  message_->setVisible(!s.message.empty());
  progress_->setVisible(s.installing);
  primary_->setText(QString::fromStdString(s.primaryLabel()));
  primary_->setEnabled(!s.installing);
  recheck_->setVisible(s.offersRecheck());
  note_->setText(s.done ? QStringLiteral("打开后自动检查使用前准备") : QStringLiteral("升级前请保存远程电脑上的工作。"));
}

}  // namespace velmora::ui::desktop::pages

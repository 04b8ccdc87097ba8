#include "velmora/ui/common/velmora_pairing.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/runtime/scheduler.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {

namespace {

using nlohmann::json;

// One core read or write that must succeed: a failure passes on as an exception to the caller's failure path.
runtime::Task<std::string> read_common(DialogEnvironment* env, std::string key) {
  bridge::ParlaneImpl* core = env->core();
  if (core == nullptr) throw std::runtime_error("the window is not bound to the core");
  auto asked = core->mainGetCommon(key);
  auto answer = co_await std::move(asked);
  if (!answer) throw std::runtime_error(answer.error().message);
  co_return std::move(*answer);
}

runtime::Task<std::string> write_common(DialogEnvironment* env, std::string key, std::string value) {
  bridge::ParlaneImpl* core = env->core();
  if (core == nullptr) throw std::runtime_error("the window is not bound to the core");
  auto written = core->mainSetCommon(key, value);
  auto done = co_await std::move(written);
  if (!done) throw std::runtime_error(done.error().message);
  auto result = read_common(env, "velmora-setting-result");
  co_return co_await std::move(result);
}

std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

TextNode line(std::string value, std::optional<NodeColor> color = std::nullopt, double size = 14, int weight = 400) {
  TextNode t;
  t.text = std::move(value);
  t.color = color;
  t.size = size;
  t.weight = weight;
  return t;
}

ButtonNode button(std::string label, std::function<void()> pressed, bool filled) {
  ButtonNode b;
  b.label = std::move(label);
  b.on_pressed = std::move(pressed);
  b.text_style = !filled;
  return b;
}

// ---- The pairing flow -------------------------------------------------------------------------------------

struct PairingFlow {
  DialogEnvironment* env = nullptr;
  std::string peer;
  json state = json::object();
  bool polling = false;
  bool busy = false;
  bool confirmed = false;
  bool open = true;
  std::string local_error;
  runtime::ScopedTimer timer;
  std::optional<DialogControls<bool>> controls;

  std::string stage() const {
    const std::string s = text_of(state, "stage");
    return s.empty() ? std::string("intro") : s;
  }
  void redraw() const {
    if (open && controls) controls->setState();
  }
};

constexpr const char* kPairingUnreadable = "配对状态暂时无法读取，请取消后重试。";

// The dialog is drawn again only when a poll brings something new: each drawing replaces all its widgets, so one
// every half second would throw a keyboard user's focus off the tick and take the dialog from under a screen reader
// reading it.
runtime::Task<void> pairing_poll(std::shared_ptr<PairingFlow> flow) {
  if (flow->polling) co_return;
  flow->polling = true;
  bool changed = false;
  try {
    auto asked = read_common(flow->env, "velmora-pairing-state");
    const std::string answer = co_await std::move(asked);
    if (flow->open) {
      json value = json::parse(answer, nullptr, false);
      if (value.is_object()) {
        changed = value != flow->state;
        flow->state = std::move(value);
      } else {
        changed = flow->local_error != kPairingUnreadable;
        flow->local_error = kPairingUnreadable;
      }
    }
  } catch (const std::exception&) {
    changed = flow->open && flow->local_error != kPairingUnreadable;
    if (flow->open) flow->local_error = kPairingUnreadable;
  }
  if (changed) flow->redraw();
  flow->polling = false;
}

void pairing_arm(const std::shared_ptr<PairingFlow>& flow) {
  if (!flow->open || flow->env->scheduler == nullptr) return;
  std::weak_ptr<PairingFlow> weak = flow;
  flow->timer = runtime::ScopedTimer(flow->env->scheduler->post_after(std::chrono::milliseconds(500), [weak] {
    auto held = weak.lock();
    if (!held || !held->open) return;
    runtime::start_detached(pairing_poll(held));
    pairing_arm(held);
  }));
}

runtime::Task<void> pairing_request(std::shared_ptr<PairingFlow> flow) {
  flow->busy = true;
  flow->local_error.clear();
  flow->confirmed = false;
  flow->redraw();
  try {
    auto written = write_common(flow->env, "velmora-pair-request", flow->peer);
    const std::string result = co_await std::move(written);
    if (!flow->open) co_return;
    if (!result.empty()) {
      flow->local_error = result;
    } else {
      auto first = pairing_poll(flow);
      co_await std::move(first);
      pairing_arm(flow);  // replaces a timer of an earlier request
    }
  } catch (const std::exception&) {
    flow->local_error = "无法发出配对请求，请检查后台服务。";
  }
  if (flow->open) {
    flow->busy = false;
    flow->redraw();
  }
}

runtime::Task<void> pairing_confirm(std::shared_ptr<PairingFlow> flow) {
  flow->busy = true;
  flow->redraw();
  try {
    auto id_member = flow->state.find("id");
    if (id_member == flow->state.end() || !id_member->is_string()) throw std::runtime_error("no pairing id");
    const std::string id = id_member->get<std::string>();
    auto written = write_common(flow->env, "velmora-pair-confirm", id);
    const std::string result = co_await std::move(written);
    auto asked = read_common(flow->env, "velmora-pairing-state");
    const std::string fresh_text = co_await std::move(asked);
    if (!flow->open) co_return;
    const json fresh = json::parse(fresh_text, nullptr, false);
    if (fresh.is_object() && text_of(fresh, "id") == id && text_of(fresh, "stage") == "paired") {
      flow->open = false;
      flow->timer.cancel();
      flow->controls->close(true);
      co_return;
    }
    flow->local_error = result.empty() ? std::string("配对尚未保存，请重试。") : result;
  } catch (const std::exception&) {
    flow->local_error = "配对未能保存，请重试。";
  }
  if (flow->open) {
    flow->busy = false;
    flow->redraw();
  }
}

runtime::Task<void> pairing_cancel(std::shared_ptr<PairingFlow> flow) {
  const std::string id = text_of(flow->state, "id");
  if (flow->state.is_object() && flow->state.contains("id") && flow->state["id"].is_string()) {
    bridge::ParlaneImpl* core = flow->env->core();
    if (core != nullptr) {
      auto written = core->mainSetCommon("velmora-pair-cancel", id);
      (void)co_await std::move(written);  // not read back: the dialog closes whatever the core answers
    }
  }
  if (!flow->open) co_return;
  flow->open = false;
  flow->timer.cancel();
  flow->controls->close(false);
}

CustomAlertDialog pairing_view(const std::shared_ptr<PairingFlow>& flow) {
  const std::string stage = flow->stage();
  const std::string code = text_of(flow->state, "code");
  Nodes body;
  body.push_back(line(flow->peer, std::nullopt, 18, 600));
  body.push_back(line("首次连接需要双方确认设备身份。请让对方打开 Velmora；配对成功后，继续输入对方电脑的系统登录密码。"));
  body.push_back(row(Nodes{icon("computer", 28), icon("desktop", 28)}, 24));
  if (!code.empty()) {
    body.push_back(line("请核对两台电脑显示的代码完全一致"));
    TextNode big = line(code, ColorRole::primary, 28, 600);
    big.selectable = true;
    body.push_back(big);
    CheckboxNode tick;
    tick.label = "我已核对，两边代码一致";
    tick.value = flow->confirmed;
    if (!flow->busy) {
      std::weak_ptr<PairingFlow> weak = flow;
      tick.on_changed = [weak](std::optional<bool> value) {
        if (auto f = weak.lock()) {
          f->confirmed = value.value_or(false);
          f->redraw();
        }
      };
    }
    body.push_back(tick);
  }
  if (stage == "contacting" || stage == "waiting") {
    body.push_back(ProgressNode{});
    body.push_back(line(stage == "contacting" ? "正在联系对方…" : "等待对方核对并允许配对，最长约 90 秒。"));
  }
  if (stage == "approved") body.push_back(line("对方已允许配对", ColorRole::green));
  const std::string error = !flow->local_error.empty() ? flow->local_error : text_of(flow->state, "error");
  if (!error.empty()) body.push_back(line(error, ColorRole::error));

  std::weak_ptr<PairingFlow> weak = flow;
  Nodes actions;
  actions.push_back(button("取消", flow->busy ? std::function<void()>() : [weak] {
    if (auto f = weak.lock()) runtime::start_detached(pairing_cancel(f));
  }, false));
  if (stage == "intro" || stage == "error" || stage == "cancelled") {
    actions.push_back(button(stage == "intro" ? "请求配对" : "重新请求", flow->busy ? std::function<void()>() : [weak] {
      if (auto f = weak.lock()) runtime::start_detached(pairing_request(f));
    }, true));
  } else if (stage == "contacting" || stage == "waiting" || stage == "approved") {
    const bool can_confirm = stage == "approved" && flow->confirmed && !flow->busy;
    actions.push_back(button(stage == "approved" ? "继续登录" : "等待对方确认", can_confirm ? std::function<void()>([weak] {
      if (auto f = weak.lock()) runtime::start_detached(pairing_confirm(f));
    }) : std::function<void()>(), true));
  }
  CustomAlertDialog d;
  d.title = text("首次连接 · 确认电脑");
  BoxNode box;
  box.width = 440;
  box.child.push_back(column(std::move(body), 12));
  d.content = box;
  d.actions = std::move(actions);
  d.min_width = 520;
  d.max_width = 520;
  return d;
}

// ---- The incoming request --------------------------------------------------------------------------------

struct IncomingApproval {
  DialogEnvironment* env = nullptr;
  json request;
  std::string id;
  long long remaining = 90;
  bool polling = false;
  bool deciding = false;
  bool ticked = false;
  bool open = true;
  std::string error;
  runtime::ScopedTimer timer;
  ClickGuard blocked;
  std::optional<DialogControls<bool>> controls;

  void redraw() const {
    if (open && controls) controls->setState();
  }
  void finish() {
    open = false;
    timer.cancel();
    if (controls) controls->close(true);
  }
};

runtime::Task<void> incoming_poll(std::shared_ptr<IncomingApproval> a) {
  if (a->polling || a->deciding) co_return;
  a->polling = true;
  try {
    auto asked = read_common(a->env, "velmora-incoming-pair");
    const std::string answer = co_await std::move(asked);
    if (!a->open) co_return;
    const json value = json::parse(answer, nullptr, false);
    if (value.is_object() && text_of(value, "id") == a->id && value.contains("id") && value["id"].is_string()) {
      auto left = value.find("remaining");
      a->remaining = left != value.end() && left->is_number() ? left->get<long long>() : 0;
    } else if (value.is_null() || value.is_object()) {
      a->finish();  // the request is gone
      co_return;
    } else {
      a->error = "无法确认请求状态，请拒绝后重试。";
    }
  } catch (const std::exception&) {
    if (!a->open) co_return;
    a->error = "无法确认请求状态，请拒绝后重试。";
  }
  a->polling = false;
  a->redraw();
}

void incoming_arm(const std::shared_ptr<IncomingApproval>& a) {
  if (!a->open || a->env->scheduler == nullptr) return;
  std::weak_ptr<IncomingApproval> weak = a;
  a->timer = runtime::ScopedTimer(a->env->scheduler->post_after(std::chrono::seconds(1), [weak] {
    auto held = weak.lock();
    if (!held || !held->open) return;
    runtime::start_detached(incoming_poll(held));
    incoming_arm(held);
  }));
}

runtime::Task<void> incoming_decide(std::shared_ptr<IncomingApproval> a, bool allow) {
  if (a->deciding) co_return;
  if (allow && a->blocked) {
    // A click that came through an incoming session's remote input must not let anyone in.
    auto checked = a->blocked();
    if (co_await std::move(checked)) co_return;
    if (!a->open) co_return;
  }
  a->deciding = true;
  a->redraw();
  nlohmann::ordered_json decision;
  decision["id"] = a->request["id"];
  decision["allow"] = allow;
  try {
    auto written = write_common(a->env, "velmora-pair-decision", decision.dump(-1, ' ', false, json::error_handler_t::replace));
    const std::string result = co_await std::move(written);
    if (!a->open) co_return;
    if (result.empty()) {
      a->finish();
      co_return;
    }
    a->error = result;
  } catch (const std::exception&) {
    if (!a->open) co_return;
    a->error = "确认未送达，请重试。";
  }
  a->deciding = false;
  a->redraw();
}

CustomAlertDialog incoming_view(const std::shared_ptr<IncomingApproval>& a) {
  const bool reapproval = text_of(a->request, "kind") == "controller-reapproval";
  const bool legacy = a->request.contains("legacy") && a->request["legacy"] == true;
  Nodes body;
  body.push_back(line("请求来自 " + text_of(a->request, "address") + "。只有你正在进行这次连接时才允许。"));
  if (!reapproval) {
    body.push_back(line("与发起连接的电脑核对这组代码："));
    TextNode big = line(text_of(a->request, "code"), ColorRole::primary, 28, 600);
    big.selectable = true;
    body.push_back(big);
  }
  CheckboxNode tick;
  tick.label = reapproval ? "确认是我允许接入的电脑" : "两边代码一致，是我允许连接的电脑";
  tick.value = a->ticked;
  std::weak_ptr<IncomingApproval> weak = a;
  if (!a->deciding) {
    tick.on_changed = [weak](std::optional<bool> value) {
      if (auto held = weak.lock()) {
        held->ticked = value.value_or(false);
        held->redraw();
      }
    };
  }
  body.push_back(tick);
  body.push_back(line(velmoraIncomingCountdown(reapproval, a->remaining, legacy)));
  if (!a->error.empty()) body.push_back(line(a->error, ColorRole::error));
  Nodes actions;
  actions.push_back(button("拒绝", a->deciding ? std::function<void()>() : [weak] {
    if (auto held = weak.lock()) runtime::start_detached(incoming_decide(held, false));
  }, false));
  const bool can_allow = a->ticked && !a->deciding && a->error.empty();
  actions.push_back(button(reapproval ? "允许连接" : "允许配对", can_allow ? std::function<void()>([weak] {
    if (auto held = weak.lock()) runtime::start_detached(incoming_decide(held, true));
  }) : std::function<void()>(), true));
  CustomAlertDialog d;
  d.title = text(reapproval ? "允许这台电脑重新接入？" : "有电脑请求首次配对");
  BoxNode box;
  box.width = 420;
  box.child.push_back(column(std::move(body), 12));
  d.content = box;
  d.actions = std::move(actions);
  d.min_width = 520;
  d.max_width = 520;
  return d;
}

}  // namespace

std::string velmoraIncomingCountdown(bool reapproval, long long remaining, bool legacy) {
  const std::string seconds = std::to_string(remaining);
  if (!reapproval) return "请求将在 " + seconds + " 秒后失效。配对后，对方仍需通过允许接入的系统账号验证。";
  std::string out = "系统登录验证已通过，仍需你允许后才能控制本机。请求将在 " + seconds + " 秒后失效。";
  if (legacy) out += "旧版主控的本次允许仅对这条连接有效。";
  return out;
}

runtime::Task<bool> showVelmoraConnectionCheck(OverlayDialogManager& manager, std::string message) {
  if (message.empty()) co_return true;
  auto shown = manager.show<bool>([message](DialogControls<bool>& controls) {
    CustomAlertDialog d;
    d.title = text("暂时无法连接");
    d.content = line(message);
    d.actions = Nodes{button("返回", [controls] { controls.close(false); }, false)};
    d.min_width = 520;
    d.max_width = 520;
    d.onCancel = [controls] { controls.close(false); };
    return d;
  });
  (void)co_await std::move(shown);
  co_return false;
}

runtime::Task<bool> showVelmoraPairingFlow(DialogEnvironment& env, OverlayDialogManager& manager, std::string peerId) {
  auto flow = std::make_shared<PairingFlow>();
  flow->env = &env;
  flow->peer = std::move(peerId);
  auto shown = manager.show<bool>([flow](DialogControls<bool>& controls) {
    if (!flow->controls) flow->controls.emplace(controls);
    return pairing_view(flow);
  });
  auto result = co_await std::move(shown);
  flow->open = false;
  flow->timer.cancel();
  co_return result && result->value_or(false);
}

runtime::Task<bool> prepareVelmoraConnection(DialogEnvironment& env, OverlayDialogManager& manager, std::string peerId) {
  std::weak_ptr<bool> alive = manager.aliveToken();
  auto asked = read_common(&env, "velmora-connection-check:" + peerId);
  const std::string answer = co_await std::move(asked);
  if (alive.expired()) co_return false;
  if (answer == "pair-required") {
    auto paired = showVelmoraPairingFlow(env, manager, peerId);
    co_return co_await std::move(paired);
  }
  auto notice = showVelmoraConnectionCheck(manager, answer);
  co_return co_await std::move(notice);
}

runtime::Task<void> showVelmoraIncomingPair(DialogEnvironment& env, OverlayDialogManager& manager,
                                            std::string requestJson, ClickGuard allowBlocked) {
  auto a = std::make_shared<IncomingApproval>();
  a->env = &env;
  a->request = json::parse(requestJson, nullptr, false);
  if (!a->request.is_object() || !a->request.contains("id") || !a->request["id"].is_string()) {
    throw std::invalid_argument("a pair request without a text id");
  }
  a->id = a->request["id"].get<std::string>();
  auto left = a->request.find("remaining");
  a->remaining = left == a->request.end() ? 90 : left->is_number() ? left->get<long long>() : 0;
  a->blocked = std::move(allowBlocked);
  auto shown = manager.show<bool>([a](DialogControls<bool>& controls) {
    if (!a->controls) a->controls.emplace(controls);
    return incoming_view(a);
  });
  incoming_arm(a);
  (void)co_await std::move(shown);
  a->open = false;
  a->timer.cancel();
}

}  // namespace velmora::ui::common

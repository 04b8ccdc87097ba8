#include "velmora/ui/common/proxy_dialog.hpp"

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/dialog_fields.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/proxy_settings.hpp"
#include "velmora/ui/common/text_controller.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "busy_dialog.hpp"

namespace velmora::ui::common {
namespace {

struct ProxyState {
  std::shared_ptr<TextController> address = std::make_shared<TextController>();
  std::shared_ptr<TextController> username = std::make_shared<TextController>();
  std::shared_ptr<TextController> password = std::make_shared<TextController>();
  std::string error;
  bool busy = false;
  bool password_visible = false;
};

runtime::Task<void> submit_proxy(DialogEnvironment* env, std::shared_ptr<ProxyState> state,
                                 DialogControls<bool> controls) {
  bridge::ParlaneImpl* core = env->core();
  if (core == nullptr) co_return;
  ProxySettings typed{state->address->text(), state->username->text(), state->password->text()};
  auto storing = storeProxySettings(*core, std::move(typed));
  auto stored = co_await std::move(storing);
  state->busy = false;
  if (!stored) {
    env->debug("proxy not stored: " + stored.error().message);
    state->error = env->tr(stored.error().message);
    controls.setState();
    co_return;
  }
  if (!stored->empty()) {
    state->error = env->tr(*stored);
    controls.setState();
    co_return;
  }
  controls.close(true);
}

}  // namespace

runtime::Task<void> changeSocks5Proxy(DialogEnvironment& env, OverlayDialogManager& manager) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr) co_return;
  auto state = std::make_shared<ProxyState>();
  auto loading = loadProxySettings(*core);
  auto loaded = co_await std::move(loading);
  if (loaded && loaded->has_value()) {
    state->address->setText((*loaded)->address);
    state->username->setText((*loaded)->username);
    state->password->setText((*loaded)->password);
  }
  const bool fixed = core->mainIsOptionFixed("proxy-url").value_or(false);
  const int max_length = static_cast<int>(core->mainMaxEncryptLen().value_or(0));
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, state, fixed, max_length](DialogControls<bool>& controls) {
    auto submit = [e, state, controls] {
      if (state->busy) return;
      state->error.clear();
      state->busy = true;
      controls.setState();
      runtime::start_detached(submit_proxy(e, state, controls));
    };
    CustomAlertDialog d;
    d.title = text(e->tr("Socks5/Http(s) Proxy"));
    FieldNode address;
    address.controller = state->address;
    address.label = e->tr("Server");
    address.helper = e->tr("default_proxy_tip");
    address.error = state->error;
    address.enabled = !fixed;
    address.autofocus = true;
    address.plain_entry = true;
    FieldNode username;
    username.controller = state->username;
    username.label = e->tr("Username") + ":";
    username.enabled = !fixed;
    username.plain_entry = true;
    FieldNode password;
    password.controller = state->password;
    password.label = e->tr("Password") + ":";
    password.enabled = !fixed;
    password.obscured = !state->password_visible;
    password.visible = state->password_visible;
    password.max_length = max_length;
    password.plain_entry = true;
    password.on_toggle_visible = [state, controls] {
      state->password_visible = !state->password_visible;
      controls.setState();
    };
    Nodes content{address, gap(8), username, gap(8), password};
    if (state->busy) content.push_back(ProgressNode{});
    d.content = column(std::move(content));
    auto cancel = [controls] { controls.close(); };
    if (fixed) {
      d.actions = Nodes{dialogButton(*e, "Cancel", cancel, {}, true)};
    } else {
      d.actions = Nodes{dialogButton(*e, "Cancel", cancel, {}, true), dialogButton(*e, "OK", submit)};
      d.onSubmit = submit;
    }
    d.onCancel = cancel;
    withhold_while_busy(d, state->busy);
    return d;
  }));
}

}  // namespace velmora::ui::common

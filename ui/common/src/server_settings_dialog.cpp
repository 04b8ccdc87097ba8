#include "velmora/ui/common/server_settings_dialog.hpp"

#include <nlohmann/json.hpp>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/toast.hpp"
#include "velmora/ui/common/validation_rules.hpp"
#include "busy_dialog.hpp"

namespace velmora::ui::common {

namespace {

// The core's answer, or the failure as its message (a check that cannot run is a failed check).
runtime::Task<std::string> test_server(DialogEnvironment& env, const std::string& server) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr) co_return std::string("the window is not bound to the core");
  auto answer = co_await core->mainTestIfValidServer(server, true);
  if (!answer) co_return answer.error().message;
  co_return *answer;
}

runtime::Task<std::string> api_server(DialogEnvironment& env) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr) co_return std::string();
  auto answer = co_await core->mainGetApiServer();
  co_return answer ? *answer : std::string();
}

}  // namespace

runtime::Task<bool> setServerConfig(DialogEnvironment& env, const AccountHooks& account, const ServerEditors* editors,
                           const ServerErrors& errors, ServerConfig& config) {
  config.idServer = clean_server_field(config.idServer);
  config.relayServer = clean_server_field(config.relayServer);
  config.apiServer = clean_server_field(config.apiServer);
  config.key = trim_typed_text(config.key);
  if (editors != nullptr) {
    (*editors)[0]->setText(config.idServer);
    (*editors)[1]->setText(config.relayServer);
    (*editors)[2]->setText(config.apiServer);
    (*editors)[3]->setText(config.key);
  }
  if (!config.idServer.empty()) {
    const std::string result = co_await test_server(env, config.idServer);
    errors[0]->set(result.empty() ? std::string() : env.tr(result));
    if (!result.empty()) co_return false;
  }
  if (!config.relayServer.empty()) {
    const std::string result = co_await test_server(env, config.relayServer);
    errors[1]->set(result.empty() ? std::string() : env.tr(result));
    if (!result.empty()) co_return false;
  }
  if (!config.apiServer.empty() && !config.apiServer.starts_with("http://") &&
      !config.apiServer.starts_with("https://")) {
    errors[2]->set(env.tr("API Server") + ": " + env.tr("invalid_http"));
    co_return false;
  }
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr) co_return false;
  const std::string before = co_await api_server(env);
  const std::string values[] = {config.idServer, config.relayServer, config.apiServer, config.key};
  for (int i = 0; i < 4; ++i) {
    auto stored = co_await core->mainSetOption(kServerOptionKeys[i], values[i]);
    if (!stored) {
      env.debug("storing " + std::string(kServerOptionKeys[i]) + " failed: " + stored.error().message);
      co_return false;
    }
  }
  const std::string after = co_await api_server(env);
  if (!before.empty() && before != after && !account.userName().empty() && account.logOut) account.logOut(before);
  co_return true;
}

namespace {

runtime::Task<void> save_imported(DialogEnvironment* e, AccountHooks account, ServerEditors editors, ServerErrors errors,
                                  ServerConfig config) {
  const bool ok = co_await setServerConfig(*e, account, &editors, errors, config);
  showToast(e->toasts, e->tr(ok ? "Import server configuration successfully" : "Invalid server configuration"));
}

}  // namespace

std::optional<ServerConfig> importConfig(DialogEnvironment& env, const AccountHooks& account,
                                         const ServerEditors& editors, const ServerErrors& errors,
                                         std::optional<std::string> text) {
  const std::string trimmed = text ? trim_typed_text(*text) : std::string();
  if (trimmed.empty()) {
    showToast(env.toasts, env.tr("Clipboard is empty"));
    return std::nullopt;
  }
  auto decoded = ServerConfig::decode(trimmed);
  if (!decoded) {
    showToast(env.toasts, env.tr("Invalid server configuration"));
    return std::nullopt;
  }
  ServerConfig config = *decoded;
  if (config.idServer.empty()) {
    showToast(env.toasts, env.tr("Invalid server configuration"));
    return config;
  }
  runtime::start_detached(save_imported(&env, account, editors, errors, config));
  return config;
}

Nodes serverConfigImportExportControls(DialogEnvironment& env, const AccountHooks& account,
                                       const ServerEditors& editors, const ServerErrors& errors) {
  DialogEnvironment* e = &env;
  ButtonNode import_button;
  import_button.symbol = "download";
  import_button.tooltip = env.tr("Import server config");
  import_button.text_style = true;
  import_button.on_pressed = [e, account, editors, errors] {
    (void)importConfig(*e, account, editors, errors, e->clipboardText ? e->clipboardText() : std::nullopt);
  };
  ButtonNode export_button;
  export_button.symbol = "copy";
  export_button.tooltip = env.tr("Export Server Config");
  export_button.text_style = true;
  export_button.on_pressed = [e, editors] {
    const ServerConfig config{trim_typed_text(editors[0]->text()), trim_typed_text(editors[1]->text()),
                              trim_typed_text(editors[2]->text()), trim_typed_text(editors[3]->text())};
    const std::string encoded = config.encode();
    // The string carries the server key, which is not secret (every client of the server is given it).
    e->debug("ServerConfig export: " + encoded);
    if (e->setClipboardText) e->setClipboardText(encoded);
    showToast(e->toasts, e->tr("Export server configuration successfully"));
  };
  return Nodes{import_button, export_button};
}

runtime::Task<void> showServerSettings(DialogEnvironment& env, const AccountHooks& account, OverlayDialogManager& manager,
                              std::function<void()> refresh) {
  std::map<std::string, std::string> options;
  bridge::ParlaneImpl* core = env.core();
  std::string failure;
  if (core == nullptr) {
    failure = "the window is not bound to the core";
  } else {
    auto text = co_await core->mainGetOptions();
    if (!text) {
      failure = text.error().message;
    } else {
      const auto json = nlohmann::json::parse(*text, nullptr, false);
      if (!json.is_object()) {
        failure = "not a JSON object";
      } else {
        for (const auto& [key, value] : json.items()) {
          if (value.is_string()) options[key] = value.get<std::string>();
        }
      }
    }
  }
  if (!failure.empty()) env.debug("Invalid server config: " + failure);
  showServerSettingsWithValue(env, account, ServerConfig::fromOptions(options), manager, std::move(refresh));
}

namespace {

struct ServerDialogState {
  ServerEditors editors;
  ServerErrors errors;
  bool in_progress = false;
  std::vector<runtime::Subscription> subscriptions;
};

Node server_row(const std::string& label, const std::shared_ptr<TextController>& editor, const std::string& error,
                bool autofocus) {
  TextNode label_node;
  label_node.text = label;
  BoxNode label_box;
  label_box.width = 120;
  label_box.child.push_back(label_node);
  FieldNode field;
  field.controller = editor;
  field.error = error;
  field.autofocus = autofocus;
  field.plain_entry = true;
  return row({label_box, gap(0, 8), field});
}

runtime::Task<void> submit_server_dialog(DialogEnvironment* e, std::shared_ptr<ServerDialogState> state, AccountHooks account,
                                std::function<void()> refresh, DialogControls<bool> controls) {
  state->in_progress = true;
  controls.setState();
  ServerConfig typed{trim_typed_text(state->editors[0]->text()), trim_typed_text(state->editors[1]->text()),
                     trim_typed_text(state->editors[2]->text()), trim_typed_text(state->editors[3]->text())};
  const bool ok = co_await setServerConfig(*e, account, nullptr, state->errors, typed);
  state->in_progress = false;
  controls.setState();
  if (ok) {
    controls.close(true);
    showToast(e->toasts, e->tr("Successful"));
    if (refresh) refresh();
  } else {
    showToast(e->toasts, e->tr("Failed"));
  }
}

}  // namespace

void showServerSettingsWithValue(DialogEnvironment& env, const AccountHooks& account, const ServerConfig& config,
                                 OverlayDialogManager& manager, std::function<void()> refresh) {
  auto state = std::make_shared<ServerDialogState>();
  const std::string values[] = {config.idServer, config.relayServer, config.apiServer, config.key};
  for (int i = 0; i < 4; ++i) state->editors[i] = std::make_shared<TextController>(values[i]);
  for (auto& error : state->errors) error = std::make_shared<runtime::Observable<std::string>>();
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, state, account, refresh](DialogControls<bool>& controls) {
    if (state->subscriptions.empty()) {
      for (auto& error : state->errors) {
        state->subscriptions.push_back(error->listen([controls](const std::string&) { controls.setState(); }));
      }
    }
    CustomAlertDialog d;
    TextNode title;
    title.text = e->tr("ID/Relay Server");
    title.fill = true;  // the import and export controls sit at the row's end
    Nodes title_row{title};
    for (Node& control : serverConfigImportExportControls(*e, account, state->editors, state->errors)) {
      title_row.push_back(std::move(control));
    }
    d.title = row(std::move(title_row));
    Nodes rows{server_row(e->tr("ID Server"), state->editors[0], state->errors[0]->get(), true), gap(8),
               server_row(e->tr("Relay Server"), state->editors[1], state->errors[1]->get(), false), gap(8),
               server_row(e->tr("API Server"), state->editors[2], state->errors[2]->get(), false), gap(8),
               server_row("Key", state->editors[3], std::string(), false)};
    if (state->in_progress) {
      rows.push_back(gap(8));
      rows.push_back(ProgressNode{});
    }
    d.content = column(std::move(rows));
    d.min_width = 500;
    d.actions = Nodes{dialogButton(*e, "Cancel", [controls] { controls.close(); }, {}, true),
                      dialogButton(*e, "OK", [e, state, account, refresh, controls] {
                        runtime::start_detached(submit_server_dialog(e, state, account, refresh, controls));
                      })};
    withhold_while_busy(d, state->in_progress);  // one save at a time
    return d;  // neither Enter nor Esc is bound
  }));
}

}  // namespace velmora::ui::common

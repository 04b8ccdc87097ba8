#include "velmora/ui/common/two_factor_dialogs.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/dialog_fields.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/security_dialogs.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {

namespace {

constexpr std::int64_t kTrustLifetimeMs = 7'776'000'000;  // 90 days

template <class T>
using Controls = DialogControls<T>;

}  // namespace

std::optional<MatrixImageNode> qr_code(std::string_view text, double side) {
  const std::string data(text);
  QRcode* code = QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()),
                                   0, QR_ECLEVEL_M);
  if (code == nullptr) return std::nullopt;
  MatrixImageNode image;
  image.size = code->width;
  image.width = image.height = side;
  image.modules.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
  for (std::size_t i = 0; i < image.modules.size(); ++i) image.modules[i] = (code->data[i] & 1) != 0;
  QRcode_free(code);
  return image;
}

std::optional<std::string> provisioning_secret(std::string_view uri) {
  // The first "secret=" followed by at least one character other than "&": an empty "secret=&" is passed over, as a
  // search for secret=([^&]+) passes it over, and a later one is taken.
  for (std::size_t at = uri.find("secret="); at != std::string_view::npos; at = uri.find("secret=", at + 1)) {
    const std::size_t start = at + 7;
    const std::size_t end = std::min(uri.find('&', start), uri.size());
    if (end > start) return std::string(uri.substr(start, end - start));
  }
  return std::nullopt;
}

void CommonConfirmDialog(DialogEnvironment& env, OverlayDialogManager& manager, const std::string& question,
                         std::function<void()> onConfirm) {
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, question, onConfirm](Controls<bool>& controls) {
    auto ok = [controls, onConfirm] {
      controls.close(true);
      if (onConfirm) onConfirm();
    };
    CustomAlertDialog d;
    TextNode q;
    q.text = question;
    q.size = 15;
    d.content = column({q, gap(12)});
    d.actions = Nodes{dialogButton(*e, "Cancel", [controls] { controls.close(); }, {}, true), dialogButton(*e, "OK", ok)};
    d.onSubmit = ok;
    d.onCancel = [controls] { controls.close(); };
    return d;
  }));
}

// ---- two-factor ----

namespace {

struct TwoFaState {
  std::string uri;
  std::string secret;
  std::shared_ptr<TextController> code = std::make_shared<TextController>();
  std::optional<std::string> error;
  std::unique_ptr<Dialog2FaField> field;
};

runtime::Task<void> verify_2fa(DialogEnvironment* e, std::shared_ptr<TwoFaState> state, std::function<void()> onChanged,
                               Controls<bool> controls) {
  bridge::ParlaneImpl* core = e->core();
  bool ok = false;
  if (core != nullptr) {
    auto answer = co_await core->mainVerify2Fa(trim_typed_text(state->code->text()));
    if (answer) {
      ok = *answer;
    } else {
      e->debug("mainVerify2Fa failed: " + answer.error().message);
    }
  }
  if (ok) {
    if (onChanged) onChanged();
    controls.close(true);
    co_return;
  }
  state->error = e->tr("wrong-2fa-code");
  controls.setState();
}

}  // namespace

runtime::Task<void> change2fa(DialogEnvironment& env, OverlayDialogManager& manager, std::function<void()> onChanged) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr) co_return;
  if (core->mainHasValid2FaSync().value_or(false)) {
    auto off = co_await core->mainSetOption("2fa", "");
    if (!off) {
      // The secret stays, and with it the devices that may skip it; the page shows the state the core kept.
      env.debug("clearing 2fa failed: " + off.error().message);
    } else {
      auto cleared = co_await core->mainClearTrustedDevices();
      if (!cleared) env.debug("clearing the trusted devices failed: " + cleared.error().message);
    }
    if (onChanged) onChanged();
    co_return;
  }
  auto generated = co_await core->mainGenerate2Fa();
  if (!generated) {
    env.debug("mainGenerate2Fa failed: " + generated.error().message);
    co_return;
  }
  auto state = std::make_shared<TwoFaState>();
  state->uri = *generated;
  state->secret = provisioning_secret(state->uri).value_or("");
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, state, onChanged](Controls<bool>& controls) {
    if (!state->field) {
      // The field belongs to the state: its callbacks hold the state weakly, or the two would keep each other (and
      // the secret) alive after the dialog is gone.
      std::weak_ptr<TwoFaState> weak = state;
      state->field = std::make_unique<Dialog2FaField>(
          *e, state->code,
          [weak, controls] {
            if (auto s = weak.lock()) s->error.reset();
            controls.setState();
          },
          [controls] { controls.setState(); },
          [e, weak, onChanged, controls] {
            if (auto s = weak.lock()) runtime::start_detached(verify_2fa(e, s, onChanged, controls));
            controls.setState();
          },
          e->tr("Verification code"));
    }
    CustomAlertDialog d;
    d.title = text(e->tr("enable-2fa-title"));
    TextNode desc;
    desc.text = e->tr("enable-2fa-desc");
    desc.size = 12;
    desc.selectable = true;
    TextNode secret;
    secret.text = state->secret;
    secret.size = 12;
    secret.selectable = true;
    Nodes content{desc, gap(12)};
    if (auto qr = qr_code(state->uri)) content.push_back(*qr);
    content.push_back(gap(6));
    content.push_back(secret);
    content.push_back(gap(12));
    content.push_back(state->field->node(state->error));
    d.content = column(std::move(content));
    auto verify = [e, state, onChanged, controls] { runtime::start_detached(verify_2fa(e, state, onChanged, controls)); };
    d.actions = Nodes{dialogButton(*e, "Cancel", [controls] { controls.close(); }, {}, true),
                      dialogButton(*e, "OK", state->field->isReady() ? std::function<void()>(verify) : nullptr)};
    d.onCancel = [controls] { controls.close(); };
    return d;
  }));
}

// ---- bot ----

namespace {

struct BotState {
  std::shared_ptr<TextController> token = std::make_shared<TextController>();
  std::string error;
  bool verifying = false;
};

runtime::Task<void> verify_bot(DialogEnvironment* e, std::shared_ptr<BotState> state, std::function<void()> onChanged,
                               Controls<bool> controls) {
  const std::string token = trim_typed_text(state->token->text());
  if (token.empty()) co_return;
  state->verifying = true;
  state->error.clear();
  controls.setState();
  bridge::ParlaneImpl* core = e->core();
  std::string result = "the window is not bound to the core";
  if (core != nullptr) {
    auto answer = co_await core->mainVerifyBot(token);
    result = answer ? *answer : answer.error().message;
  }
  if (result.empty()) {
    if (onChanged) onChanged();
    controls.close(true);
    co_return;
  }
  state->error = e->tr(result);
  state->verifying = false;
  controls.setState();
}

}  // namespace

runtime::Task<void> changeBot(DialogEnvironment& env, OverlayDialogManager& manager, std::function<void()> onChanged) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr) co_return;
  if (core->mainHasValidBotSync().value_or(false)) {
    auto off = co_await core->mainSetOption("bot", "");
    if (!off) env.debug("clearing bot failed: " + off.error().message);
    if (onChanged) onChanged();
    co_return;
  }
  auto state = std::make_shared<BotState>();
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, state, onChanged](Controls<bool>& controls) {
    CustomAlertDialog d;
    d.title = text(e->tr("Telegram bot"));
    TextNode desc;
    desc.text = e->tr("enable-bot-desc");
    desc.size = 12;
    desc.selectable = true;
    FieldNode field;
    field.controller = state->token;
    field.hint = e->tr("Token");
    field.autofocus = true;
    Nodes content{desc, gap(12), field};
    if (!state->error.empty()) {
      TextNode error;
      error.text = state->error;
      error.color = ColorRole::red;
      content.push_back(gap(12));
      content.push_back(error);
    }
    d.content = column(std::move(content));
    Nodes actions{dialogButton(*e, "Cancel", [controls] { controls.close(); }, {}, true)};
    if (state->verifying) {
      ProgressNode spinner;
      spinner.circular = true;
      actions.push_back(spinner);
    } else {
      actions.push_back(dialogButton(*e, "OK", [e, state, onChanged, controls] {
        runtime::start_detached(verify_bot(e, state, onChanged, controls));
      }));
    }
    d.actions = std::move(actions);
    d.onCancel = [controls] { controls.close(); };
    return d;
  }));
}

// ---- trusted devices ----

std::string TrustedDevice::daysRemaining(std::int64_t now_ms) const {
  // The time is the core's, any 64-bit value: counted in 128 bits it cannot overflow, and whole numbers round
  // half a day up exactly.
  constexpr std::int64_t kDayMs = 86'400'000;
  const __int128 left = static_cast<__int128>(time) + kTrustLifetimeMs - now_ms;
  if (left < 0) return "0";
  return std::to_string(static_cast<std::int64_t>((left + kDayMs / 2) / kDayMs));
}

namespace {

// A whole number of the list that fits T; none for a fraction, an exponent form or a number out of T's range (a
// plain get<T>() would wrap it or, for a floating-point number, convert it with undefined behaviour).
template <class T>
std::optional<T> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (std::in_range<T>(number)) return static_cast<T>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (std::in_range<T>(number)) return static_cast<T>(number);
  }
  return std::nullopt;
}

}  // namespace

std::vector<TrustedDevice> parse_trusted_devices(std::string_view text, const std::function<void(const std::string&)>& log) {
  std::vector<TrustedDevice> out;
  if (text.empty()) return out;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_array()) {
    if (log) log("failed to parse trusted devices: not a JSON array");
    return out;
  }
  try {
    for (const auto& item : json) {
      TrustedDevice device;
      // Iterating a number, null or an object would read it as a list of bytes: an id the core never gave.
      const auto& hwid = item.at("hwid");
      if (!hwid.is_array()) {
        if (log) log("failed to parse trusted devices: hwid is no list of bytes");
        return {};
      }
      for (const auto& b : hwid) {
        const auto byte = whole_number<std::uint8_t>(b);
        if (!byte) {
          if (log) log("failed to parse trusted devices: a hwid element is no number from 0 to 255");
          return {};
        }
        device.hwid.push_back(*byte);
      }
      const auto time = whole_number<std::int64_t>(item.at("time"));
      if (!time) {
        if (log) log("failed to parse trusted devices: time is no 64-bit whole number");
        return {};
      }
      device.time = *time;
      device.id = item.at("id").get<std::string>();
      device.name = item.at("name").get<std::string>();
      device.platform = item.at("platform").get<std::string>();
      out.push_back(std::move(device));
    }
  } catch (const nlohmann::json::exception& error) {
    if (log) log(std::string("failed to parse trusted devices: ") + error.what());
    return {};
  }
  std::stable_sort(out.begin(), out.end(), [](const TrustedDevice& a, const TrustedDevice& b) { return a.time > b.time; });
  return out;
}

std::string hwids_json(const std::vector<std::vector<std::uint8_t>>& hwids) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& hwid : hwids) array.push_back(hwid);
  return array.dump();
}

void TrustedDeviceSelection::recompute() {
  const auto& s = selected.get();
  selectAll.set(!s.empty() && s.size() == devices.get().size());
}

void TrustedDeviceSelection::setHeader(std::optional<bool> ticked) {
  if (!ticked) return;
  std::vector<std::vector<std::uint8_t>> next;
  if (*ticked) {
    for (const auto& device : devices.get()) next.push_back(device.hwid);
  }
  selected.set(std::move(next));
  recompute();
}

void TrustedDeviceSelection::setRow(const std::vector<std::uint8_t>& hwid, std::optional<bool> ticked) {
  if (!ticked) return;
  auto next = selected.get();
  std::erase(next, hwid);
  if (*ticked) next.push_back(hwid);
  selected.set(std::move(next));
  recompute();
}

namespace {

runtime::Task<void> delete_selected(DialogEnvironment* e, std::shared_ptr<TrustedDeviceSelection> table) {
  bridge::ParlaneImpl* core = e->core();
  const auto selected = table->selected.get();
  if (selected.empty() || core == nullptr) co_return;
  // A refusal of the core leaves the table and the selection as they were: the rows show what is still trusted.
  if (selected.size() == table->devices.get().size()) {
    auto cleared = co_await core->mainClearTrustedDevices();
    if (!cleared) {
      e->debug("mainClearTrustedDevices failed: " + cleared.error().message);
      co_return;
    }
    table->devices.set({});
  } else {
    auto removed = co_await core->mainRemoveTrustedDevices(hwids_json(selected));
    if (!removed) {
      e->debug("mainRemoveTrustedDevices failed: " + removed.error().message);
      co_return;
    }
    auto left = table->devices.get();
    std::erase_if(left, [&](const TrustedDevice& d) {
      return std::find(selected.begin(), selected.end(), d.hwid) != selected.end();
    });
    table->devices.set(std::move(left));
  }
  table->selected.set({});
  table->recompute();
}

}  // namespace

runtime::Task<void> manageTrustedDeviceDialog(DialogEnvironment& env, OverlayDialogManager& manager,
                                              std::function<std::int64_t()> now_ms) {
  auto table = std::make_shared<TrustedDeviceSelection>();
  if (bridge::ParlaneImpl* core = env.core()) {
    auto text = co_await core->mainGetTrustedDevices();
    if (text) {
      table->devices.set(parse_trusted_devices(*text, env.log));
    } else {
      env.debug("mainGetTrustedDevices failed: " + text.error().message);
    }
  }
  DialogEnvironment* e = &env;
  auto subscriptions = std::make_shared<std::vector<runtime::Subscription>>();
  OverlayDialogManager* m = &manager;
  runtime::start_detached(manager.show<bool>([e, m, table, subscriptions, now_ms](Controls<bool>& controls) {
    if (subscriptions->empty()) {
      subscriptions->push_back(table->devices.listen([controls](const auto&) { controls.setState(); }));
      subscriptions->push_back(table->selected.listen([controls](const auto&) { controls.setState(); }));
      subscriptions->push_back(table->selectAll.listen([controls](const auto&) { controls.setState(); }));
    }
    TableNode grid;
    CheckboxNode header;
    header.value = table->selectAll.get();
    header.on_changed = [table](std::optional<bool> v) { table->setHeader(v); };
    grid.header = {header, text(e->tr("Platform")), text(e->tr("ID")), text(e->tr("Username")),
                   text(e->tr("Days remaining"))};
    const std::int64_t now = now_ms();
    for (const auto& device : table->devices.get()) {
      CheckboxNode tick;
      const auto& s = table->selected.get();
      tick.value = std::find(s.begin(), s.end(), device.hwid) != s.end();
      tick.on_changed = [table, hwid = device.hwid](std::optional<bool> v) { table->setRow(hwid, v); };
      grid.rows.push_back({tick, text(device.platform), text(device.id), text(device.name),
                           text(device.daysRemaining(now))});
    }
    CustomAlertDialog d;
    d.title = text(e->tr("Manage trusted devices"));
    d.content = grid;
    std::function<void()> on_delete;
    if (!table->selected.get().empty()) {
      on_delete = [e, m, table] {
        CommonConfirmDialog(*e, *m, e->tr("Confirm Delete") + "?",
                            [e, table] { runtime::start_detached(delete_selected(e, table)); });
      };
    }
    d.actions = Nodes{dialogButton(*e, "Delete", on_delete), dialogButton(*e, "Close", [controls] { controls.close(); }, {}, true)};
    d.onCancel = [controls] { controls.close(); };
    return d;
  }));
}

}  // namespace velmora::ui::common

/*
 * Lets the user pick which system accounts may connect to this computer and saves the choice. The
 * free functions change a plain state value: they merge the core's account list with the selection
 * and handle ticks and removals. The card wraps them with the core's reads and writes and calls
 * changed after each step, so that the dialog builds its content again from the state. Edits stay
 * local until save(), which first needs the preparation's settings unlock; while a save is being
 * written, refreshes, ticks and removals are ignored.
 */
#include "velmora/ui/models/velmora_accounts_card.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "velmora/base/trim.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/models/velmora_preparation.hpp"

namespace velmora::ui::models {

namespace {

using nlohmann::json;
using common::Node;
using common::Nodes;

constexpr const char* kUnreadable = "系统账号暂时无法读取，请重试。";
constexpr const char* kSaveFailed = "保存失败，请重试";
constexpr const char* kRemoved = "已从待保存列表移除，请保存接入账号后生效。";

// A member as text: a text as it is, anything else as its JSON.
std::string as_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A flag counts only when it is exactly true.
bool flag(const json& entry, const char* name) {
  auto found = entry.find(name);
  return found != entry.end() && found->is_boolean() && found->get<bool>();
}

// Expects a JSON object. Members that are absent keep the entry's defaults, and a numeric id such
// as 501 becomes the text "501", so it can be compared with the selection.
VelmoraAccountEntry entry_of(const json& value) {
  VelmoraAccountEntry entry;
  if (auto id = value.find("id"); id != value.end()) entry.id = as_text(*id);
  if (auto label = value.find("label"); label != value.end()) entry.label = as_text(*label);
  entry.current = flag(value, "current");
  entry.missing = flag(value, "missing");
  entry.unverified = flag(value, "unverified");
  return entry;
}

Node text_line(std::string value, double size = 14, int weight = 400, bool muted = false) {
  common::TextNode t;
  t.text = std::move(value);
  t.size = size;
  t.weight = weight;
  if (muted) t.color = common::ColorRole::muted;
  return t;
}

}  // namespace

bool VelmoraAccountsState::selected(const std::string& id) const {
  return std::find(selection.begin(), selection.end(), id) != selection.end();
}

// Keeps the order, drops what is not text and keeps the first of equal ids: ["a", 1, "b", "a"]
// gives a and b. Text that is not a JSON array gives an empty list.
std::vector<std::string> decodeAllowedAccounts(const std::string& text) {
  std::vector<std::string> ids;
  const json list = json::parse(text, nullptr, false);
  if (!list.is_array()) return ids;
  for (const json& element : list) {
    if (!element.is_string()) continue;
    const std::string id = element.get<std::string>();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

// Merges the core's reply into the choices without changing the selection. If the reply has no
// account array, the choices of the last load stay in place and the unreadable message is shown.
void loadAccountChoices(VelmoraAccountsState& state, const std::optional<std::string>& thisComputer,
                        const std::optional<std::string>& localAccounts) {
  if (thisComputer) {
    const json computer = json::parse(*thisComputer, nullptr, false);
    if (computer.is_object()) {
      if (auto name = computer.find("name"); name != computer.end()) {
        // A name of blanks only does not replace the computer name already held.
        const std::string trimmed(velmora::trim_ascii_whitespace(as_text(*name)));
        if (!trimmed.empty()) state.computerName = trimmed;
      }
    }
  }
  bool read = false;
  const json reply = localAccounts ? json::parse(*localAccounts, nullptr, false) : json();
  if (reply.is_object()) {
    auto accounts = reply.find("accounts");
    if (accounts != reply.end() && accounts->is_array()) {
      // The entries are taken before the error is looked at: a reply whose error is unreadable still shows them.
      state.choices.clear();
      for (const json& element : *accounts) {
        if (element.is_object()) state.choices.push_back(entry_of(element));
      }
      auto error = reply.find("error");
      // No error counts as a full read. An error text also counts as read, but stays in message
      // and so keeps the list from being authoritative. An error of another type leaves read
      // false.
      if (error == reply.end() || error->is_null()) {
        state.message.clear();
        read = true;
      } else if (error->is_string()) {
        state.message = error->get<std::string>();
        read = true;
      }
    }
  }
  // Relies on message having been set from this reply just above: when read is true, an empty
  // message means that no error was reported.
  state.authoritative = read && state.message.empty();
  if (!read) state.message = kUnreadable;
  if (!state.authoritative) {
    // Only an authoritative list can prove that an account is gone, so a "missing" mark is
    // weakened to "unverified", also on entries kept from an earlier load.
    for (VelmoraAccountEntry& entry : state.choices) {
      if (entry.missing) {
        entry.missing = false;
        entry.unverified = true;
      }
    }
  }
  // Every selected id needs a row, or the user could neither see nor untick it. Example: "502" is
  // selected but not listed. After an authoritative reply it is added as missing, otherwise as
  // unverified, with the id as its label.
  for (const std::string& id : state.selection) {
    const bool listed = std::any_of(state.choices.begin(), state.choices.end(),
                                    [&](const VelmoraAccountEntry& entry) { return entry.id == id; });
    if (!listed) state.choices.push_back({id, id, false, state.authoritative, !state.authoritative});
  }
}

void setAccountChecked(VelmoraAccountsState& state, const std::string& id, bool checked) {
  auto& ids = state.selection;
  // Erasing first keeps each id in the selection once, even when it is ticked twice; an id ticked
  // again moves to the end.
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  if (checked) ids.push_back(id);
}

// Changes the state only. The stored list keeps the account until save() writes the new selection.
void removeAccount(VelmoraAccountsState& state, const std::string& id) {
  setAccountChecked(state, id, false);
  auto& entries = state.choices;
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const VelmoraAccountEntry& e) { return e.id == id; }),
                entries.end());
  state.message = kRemoved;
}

// The order matters when several flags are set: a current account is shown as such even if it is
// also marked missing.
std::string accountStatus(const VelmoraAccountEntry& entry) {
  if (entry.current) return "当前登录";
  if (entry.missing) return "已保存，本机未找到";
  if (entry.unverified) return "已保存，暂未核实";
  return "本机账号";
}

std::string accountSubtitle(const VelmoraAccountEntry& entry) {
  return "登录名：" + entry.id + " · " + accountStatus(entry);
}

VelmoraAccountsCard::VelmoraAccountsCard(bridge::ParlaneImpl* core, std::shared_ptr<VelmoraPreparation> preparation,
                                         bool embedded)
    : core_(core), preparation_(std::move(preparation)), embedded_(embedded) {
  if (core_ != nullptr) {
    // The stored selection must be there before refresh(), because loadAccountChoices() adds rows
    // for selected ids the core did not list.
    if (auto stored = core_->mainGetCommonSync("velmora-accounts-value")) state_.selection = decodeAllowedAccounts(*stored);
  }
  refresh();
  state_.refreshTurns = 0;  // the first load is no refresh of the user's
}

void VelmoraAccountsCard::notify() {
  if (changed) changed();
}

// Reads the computer name and the accounts again; unsaved ticks survive because the selection is
// not reloaded. A failed read is passed on as empty and handled by loadAccountChoices().
void VelmoraAccountsCard::refresh() {
  if (state_.saving) return;
  std::optional<std::string> computer, accounts;
  if (core_ != nullptr) {
    if (auto read = core_->mainGetCommonSync("velmora-this-computer")) computer = *read;
    if (auto read = core_->mainGetCommonSync("velmora-local-accounts")) accounts = *read;
  }
  loadAccountChoices(state_, computer, accounts);
  ++state_.refreshTurns;
  notify();
}

void VelmoraAccountsCard::setChecked(const std::string& id, bool checked) {
  if (state_.saving) return;
  setAccountChecked(state_, id, checked);
  notify();
}

void VelmoraAccountsCard::remove(const std::string& id) {
  if (state_.saving) return;
  removeAccount(state_, id);
  notify();
}

runtime::Task<void> VelmoraAccountsCard::save() {
  if (state_.saving) co_return;
  // The card may be destroyed during any wait below, so no member may be touched after one until
  // this has been tested. The preparation is held by its own pointer, so it outlives the unlock
  // even if the card does not.
  std::weak_ptr<bool> alive = alive_;
  std::shared_ptr<VelmoraPreparation> preparation = preparation_;
  if (preparation && !preparation->settingsUnlocked()) {
    runtime::Task<void> unlocking = preparation->unlockSettings();
    co_await unlocking;
    if (alive.expired()) co_return;
  }
  // A cancelled or failed unlock leaves everything as it was, without a word.
  if (!preparation || !preparation->settingsUnlocked()) co_return;
  state_.saving = true;
  notify();
  // One copy serves both the written value and the closing message, so the two always speak of the
  // same list.
  const std::vector<std::string> saved = state_.selection;
  const std::string value = json(saved).dump();
  std::optional<std::string> outcome;
  if (core_ != nullptr) {
    auto written = core_->mainSetCommon("velmora-accounts", value);
    auto done = co_await written;
    if (alive.expired()) co_return;
    if (done) {
      // A finished write does not yet mean that the setting was accepted. The core's result text
      // tells: empty for success, anything else is shown to the user as it is.
      if (auto result = core_->mainGetCommonSync("velmora-setting-result")) outcome = *result;
    }
  }
  // Covers a missing core, a failed write and a result that could not be read.
  if (!outcome) {
    state_.message = kSaveFailed;
  } else if (!outcome->empty()) {
    state_.message = *outcome;
  } else {
    // Saving an empty selection is a valid choice: it turns incoming connections off.
    state_.message = saved.empty() ? "已关闭接受连接" : "已保存，可以使用这些账号连接此电脑";
  }
  state_.saving = false;
  notify();
}

// Builds the whole card from the state. While a save runs the controls get no callbacks. The run
// argument takes over the save task, since this function returns before the save ends.
Node VelmoraAccountsCard::content(const std::function<void(runtime::Task<void>)>& run) {
  const bool idle = !state_.saving;
  Nodes lines;
  {
    common::ButtonNode refresh_button;
    refresh_button.label = "刷新账号";
    refresh_button.text_style = true;
    if (idle) refresh_button.on_pressed = [this] { refresh(); };
    lines.push_back(common::row({text_line("所属电脑："), text_line(state_.computerName, 14, 600), common::gap(0, 8),
                                 refresh_button},
                                0));
  }
  lines.push_back(text_line("以下是本机登录账号。连接时验证对应账号的系统密码。"));
  lines.push_back(text_line("保存需管理员验证。全部取消并保存，即关闭接入。", 12, 400, true));
  Nodes options;
  for (const VelmoraAccountEntry& entry : state_.choices) {
    common::CheckboxNode box;
    box.label = entry.label;
    box.value = state_.selected(entry.id);
    if (idle) {
      // The id is copied into the callback because entry refers into state_.choices, which a
      // refresh or a removal changes. A tick without a value counts as unticked.
      box.on_changed = [this, id = entry.id](std::optional<bool> checked) { setChecked(id, checked.value_or(false)); };
    }
    Nodes option{common::column({Node(box), text_line(accountSubtitle(entry), 12, 400, true)}, 2)};
    // Removal is offered only where a reliable list says the account is gone; other accounts can
    // just be unticked.
    if (entry.missing && state_.authoritative) {
      common::ButtonNode remove_button;
      remove_button.label = "移除";
      remove_button.text_style = true;
      if (idle) remove_button.on_pressed = [this, id = entry.id] { remove(id); };
      option.push_back(remove_button);
    }
    common::BoxNode frame;
    frame.pad_left = frame.pad_right = 10;
    frame.pad_top = frame.pad_bottom = 8;
    frame.radius = 10;
    frame.border = common::ColorRole::muted;
    if (box.value == std::optional<bool>(true)) frame.fill = common::Argb{0x140071FFu};
    frame.child.push_back(common::row(std::move(option), 8));
    options.push_back(frame);
  }
  lines.push_back(common::column(std::move(options), 12));
  lines.push_back(common::gap(24));
  {
    common::ButtonNode save_button;
    save_button.label = idle ? "保存接入账号" : "正在保存…";
    if (idle) save_button.on_pressed = [this, run] { run(save()); };
    lines.push_back(save_button);
  }
  if (!state_.message.empty()) lines.push_back(text_line(state_.message));
  return common::column(std::move(lines), 10);
}

runtime::Task<void> showVelmoraAccountsDialog(common::OverlayDialogManager& manager,
                                              std::shared_ptr<VelmoraAccountsCard> card) {
  // Held by the builder and by this coroutine, so a running save is not dropped when the dialog's
  // content is built again.
  auto tasks = std::make_shared<runtime::TaskSet>();
  auto shown = manager.show<bool>(
      [card, tasks](common::DialogControls<bool>& c) {
        auto back = [c] { c.close(true); };
        // Set on each build, so a change in the card redraws this dialog.
        card->changed = [c]() mutable { c.setState(); };
        common::CustomAlertDialog d;
        d.title = common::text("接入账号");
        d.content = card->content([tasks](runtime::Task<void> task) { tasks->add(std::move(task)); });
        common::ButtonNode back_button;
        back_button.label = "返回准备清单";
        back_button.on_pressed = back;
        d.actions = Nodes{back_button};
        d.min_width = 520;
        d.max_width = 520;
        d.onSubmit = back;
        d.onCancel = back;
        return d;
      },
      common::ShowOptions{});
  (void)co_await std::move(shown);
  // The card can outlive the dialog, so the callback is taken away before it could reach controls
  // that are closed.
  card->changed = nullptr;
}

}  // namespace velmora::ui::models

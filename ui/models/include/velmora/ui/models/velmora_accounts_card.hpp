#pragma once
// The allowed-accounts card: this Mac's login accounts, the ones the user allows a controlling computer to sign in
// with, and the save of that choice (which needs the settings unlocked; an empty choice closes this Mac to
// incoming connections). The readiness checklist shows it embedded in its "接入账号" dialog.
//
// Threads: the UI thread; the save is asynchronous and its result is dropped once the card is gone.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/runtime/task.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::bridge {
class ParlaneImpl;
}
namespace velmora::ui::common {
class OverlayDialogManager;
}

namespace velmora::ui::models {

class VelmoraPreparation;

struct VelmoraAccountEntry {
  std::string id;     // the login name: what is saved
  std::string label;  // the row's title
  bool current = false;
  bool missing = false;     // a stored id this Mac does not have
  bool unverified = false;  // a stored id that could not be verified
};

struct VelmoraAccountsState {
  std::vector<std::string> selection;  // allowed ids, in the order they were chosen
  std::vector<VelmoraAccountEntry> choices;
  std::string message;
  std::string computerName = "此电脑";
  bool saving = false;
  int refreshTurns = 0;
  bool authoritative = false;  // the last account list came without an error: its missing marks hold

  bool selected(const std::string& id) const;
};

// The stored allowed ids ("velmora-accounts-value"): the text elements of a JSON array, in order; anything else
// gives none.
std::vector<std::string> decodeAllowedAccounts(const std::string& text);
// One load of the choices from "velmora-this-computer" and "velmora-local-accounts" (none: the read failed).
void loadAccountChoices(VelmoraAccountsState& state, const std::optional<std::string>& thisComputer,
                        const std::optional<std::string>& localAccounts);
// Checking appends the id to the selection; unchecking takes it out.
void setAccountChecked(VelmoraAccountsState& state, const std::string& id, bool checked);
// Takes the id out of the selection and every entry of it out of the choices; nothing is written yet.
void removeAccount(VelmoraAccountsState& state, const std::string& id);
// "当前登录", "已保存，本机未找到", "已保存，暂未核实" or "本机账号".
std::string accountStatus(const VelmoraAccountEntry& entry);
// The subtitle of an option: "登录名：<id> · <status>".
std::string accountSubtitle(const VelmoraAccountEntry& entry);

class VelmoraAccountsCard : public std::enable_shared_from_this<VelmoraAccountsCard> {
 public:
  // Reads the stored selection and loads the choices. `preparation` unlocks the settings before a save.
  VelmoraAccountsCard(bridge::ParlaneImpl* core, std::shared_ptr<VelmoraPreparation> preparation, bool embedded);

  const VelmoraAccountsState& state() const { return state_; }
  bool embedded() const { return embedded_; }

  // "刷新账号": the choices again (the stored selection is not read again).
  void refresh();
  void setChecked(const std::string& id, bool checked);
  void remove(const std::string& id);
  // "保存接入账号": unlocks the settings when needed, writes the selection and shows the core's outcome.
  runtime::Task<void> save();

  // Called after every change of the state.
  std::function<void()> changed;

  // The card's lines as dialog content; `run` starts the card's tasks (the save).
  common::Node content(const std::function<void(runtime::Task<void>)>& run);

 private:
  void notify();

  bridge::ParlaneImpl* core_;
  std::shared_ptr<VelmoraPreparation> preparation_;
  bool embedded_;
  VelmoraAccountsState state_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The checklist's "接入账号" dialog: the embedded card and the one button "返回准备清单"; done once it closed.
runtime::Task<void> showVelmoraAccountsDialog(common::OverlayDialogManager& manager,
                                              std::shared_ptr<VelmoraAccountsCard> card);

}  // namespace velmora::ui::models

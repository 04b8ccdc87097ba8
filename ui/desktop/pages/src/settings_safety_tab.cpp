// The Security tab: unlock bar, permissions with the access mode, passwords, two-factor state, ID and the security
// card. An installed app opens it locked; one unlock (PIN or administrator) opens it for the page's life.
#include <QHBoxLayout>
#include <chrono>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "settings_tab_pages.hpp"
#include "velmora/ui/desktop/widgets/preference_sections.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/locked_actions.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/security_dialogs.hpp"
#include "velmora/ui/common/two_factor_dialogs.hpp"

namespace velmora::ui::desktop::pages {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

struct Permission {
  const char* key;
  const char* label;
};
constexpr Permission kPermissions[] = {
    {"enable-keyboard", "Enable keyboard/mouse"},
    {"enable-clipboard", "Enable clipboard"},
    {"enable-file-transfer", "Enable file transfer"},
    {"enable-audio", "Enable audio"},
    {"enable-camera", "Enable camera"},
    {"enable-terminal", "Enable terminal"},
    {"enable-tunnel", "Enable TCP tunneling"},
    {"enable-remote-restart", "Enable remote restart"},
    {"enable-record-session", "Enable recording session"},
    {"enable-privacy-mode", "Enable privacy mode"},
    {"allow-remote-config-modification", "Enable remote configuration modification"},
};

// Stores one option and builds the tab again, so it shows what the core then reports.
void store_and_rebuild(const TabEnv& env, RebuildingTab& tab, std::string key, std::string value) {
  env.context.spawn([](TabEnv e, std::string k, std::string v, QPointer<RebuildingTab> t) -> runtime::Task<void> {
    bridge::ParlaneImpl* core = e.core();
    if (core == nullptr) co_return;
    auto stored = co_await core->mainSetOption(k, v);
    if (!stored) e.context.debug(k + " not stored: " + stored.error().message);
    if (!t.isNull()) t->rebuild();
  }(env, std::move(key), std::move(value), QPointer<RebuildingTab>(&tab)));
}

// The permanent password as the method while none is stored: the set-password dialog first, the method only once a
// non-empty password was stored there (a cancel keeps the previous method).
void choose_verification_method(const TabEnv& env, RebuildingTab& tab, const std::string& key) {
  const bool ask = key == "use-permanent-password" && env.deps->set_password_then &&
                   !env.context.common->isChangePermanentPasswordDisabled().value_or(false);
  if (!ask) {
    store_and_rebuild(env, tab, "verification-method", key);
    return;
  }
  env.context.spawn([](TabEnv e, std::string k, QPointer<RebuildingTab> t) -> runtime::Task<void> {
    bridge::ParlaneImpl* core = e.core();
    if (core == nullptr) co_return;
    auto asked = core->mainGetCommon("permanent-password-set");
    auto set = co_await asked;
    if (t.isNull()) co_return;
    if (set && *set == "true") {
      store_and_rebuild(e, *t, "verification-method", k);
      co_return;
    }
    e.deps->set_password_then([e, k, t] {
      if (!t.isNull()) store_and_rebuild(e, *t, "verification-method", k);
    });
  }(env, key, QPointer<RebuildingTab>(&tab)));
}

bool fixed(const TabEnv& env, const std::string& key) {
  return env.context.common != nullptr && env.context.common->isOptionFixed(key).value_or(false);
}

SettingCard* permissions_card(const TabEnv& env, RebuildingTab& tab, bool unlocked) {
  bridge::ParlaneImpl* core = env.core();
  auto* card = new SettingCard(env.context, "Permissions");
  const std::string stored = core->mainGetOptionSync("access-mode").value_or("");
  const AccessMode mode = access_mode_of(stored);
  const bool custom_client = env.context.common->isCustomClient();
  const std::string custom_key = custom_client ? "custom" : "";
  const std::string initial = mode == AccessMode::full ? "full" : mode == AccessMode::view ? "view" : custom_key;
  card->add(make_setting_combo(env.context, {custom_key, "full", "view"},
                               {env.tr("Custom"), env.tr("Full Access"), env.tr("Screen Share")}, initial,
                               unlocked && !fixed(env, "access-mode"),
                               [env, &tab](const std::string& key) { store_and_rebuild(env, tab, "access-mode", key); }));
  const std::optional<bool> forced = forced_permission(mode);
  const std::string privacy = core->mainSupportedPrivacyModeImpls().value_or("[]");
  for (const Permission& p : kPermissions) {
    if (std::string_view(p.key) == "enable-privacy-mode" && (privacy.empty() || privacy == "[]")) continue;
    OptionCheckBoxSpec spec;
    spec.label = p.label;
    spec.key = p.key;
    spec.enabled = unlocked;
    spec.fakeValue = forced;
    card->add(new OptionCheckBox(env.context, std::move(spec)));
  }
  return card;
}

SettingCard* password_card(const TabEnv& env, RebuildingTab& tab, bool unlocked) {
  bridge::ParlaneImpl* core = env.core();
  auto* card = new SettingCard(env.context, "Password");
  const bool custom_client = env.context.common->isCustomClient();
  const std::string both_key = custom_client ? "password-click" : "";
  std::string approve = core->mainGetOptionSync("approve-mode").value_or("");
  if (approve != "password" && approve != "click") approve = both_key;
  card->add(make_setting_combo(env.context,
      {"password", "click", both_key},
      {env.tr("Accept sessions via password"), env.tr("Accept sessions via click"), env.tr("Accept sessions via both")},
      approve, unlocked && !fixed(env, "approve-mode"),
      [env, &tab](const std::string& key) { store_and_rebuild(env, tab, "approve-mode", key); }));
  if (approve == "click") return card;
  std::string method = core->mainGetOptionSync("verification-method").value_or("");
  if (method != "use-temporary-password" && method != "use-permanent-password") method = "use-both-passwords";
  const struct {
    const char* key;
    const char* label;
  } methods[] = {{"use-temporary-password", "Use one-time password"},
                 {"use-permanent-password", "Use permanent password"},
                 {"use-both-passwords", "Use both passwords"}};
  for (const auto& m : methods) {
    std::function<void()> chosen;
    if (unlocked) {
      const std::string key = m.key;
      chosen = [env, &tab, key] { choose_verification_method(env, tab, key); };
    }
    card->add(make_setting_radio(env.context, m.label, method == m.key, std::move(chosen)));
  }
  const bool temporary_editable = unlocked && method != "use-permanent-password";
  std::string length = core->mainGetOptionSync("temporary-password-length").value_or("");
  if (length != "8" && length != "10") length = "6";
  auto* lengths = new QWidget();
  auto* row = new QHBoxLayout(lengths);
  row->setContentsMargins(0, 0, 0, 0);
  for (const char* option : {"6", "8", "10"}) {
    std::function<void()> chosen;
    if (temporary_editable) {
      const std::string value = option;
      chosen = [env, &tab, value] { store_and_rebuild(env, tab, "temporary-password-length", value); };
    }
    row->addWidget(make_setting_radio(env.context, option, length == option, std::move(chosen)));
  }
  card->add(make_sub_labeled(env.context, "One-time password length", lengths, temporary_editable));
  OptionCheckBoxSpec numeric;
  numeric.label = "Numeric one-time password";
  numeric.key = "allow-numeric-one-time-password";
  numeric.enabled = temporary_editable;
  card->add(new OptionCheckBox(env.context, std::move(numeric)));
  if (!env.context.common->isChangePermanentPasswordDisabled().value_or(false)) {
    auto* button = make_setting_button(env.context, "Set permanent password", env.deps->set_password,
                                       unlocked && method != "use-temporary-password" && env.deps->set_password);
    button->setContentsMargins(33, 0, 0, 0);
    card->add(button);
  }
  return card;
}

// A row that asks a dialog for the change: it shows what the core reports, and the dialog's refresh builds the tab
// again once the core changed (a refused or cancelled change shows the old state).
OptionCheckBoxSpec dialog_row(const TabEnv& env, RebuildingTab& tab, const char* label, const char* key, bool shown,
                              bool unlocked, const char* confirm_off, bool bot) {
  OptionCheckBoxSpec spec;
  spec.label = label;
  spec.key = key;
  spec.enabled = unlocked;
  spec.optGetter = [shown](const std::string&) { return shown; };
  spec.optSetter = [env, &tab, confirm_off, bot](std::string, bool on) -> runtime::Task<bridge::CoreResult<void>> {
    if (env.deps->env != nullptr && env.deps->dialogs != nullptr) {
      common::DialogEnvironment* denv = env.deps->env;
      common::OverlayDialogManager* dialogs = env.deps->dialogs;
      QPointer<RebuildingTab> t(&tab);
      auto refresh = [t] {
        if (!t.isNull()) t->rebuildSoon();
      };
      auto change = [env, denv, dialogs, refresh, bot] {
        env.context.spawn(bot ? common::changeBot(*denv, *dialogs, refresh) : common::change2fa(*denv, *dialogs, refresh));
      };
      if (on) {
        change();
      } else {
        common::CommonConfirmDialog(*denv, *dialogs, denv->tr(confirm_off), change);
      }
    }
    co_return velmora::err(bridge::CoreCallError{"DIALOG", "the dialog makes the change", {}});
  };
  return spec;
}

SettingCard* two_factor_card(const TabEnv& env, RebuildingTab& tab, bool unlocked) {
  bridge::ParlaneImpl* core = env.core();
  auto* card = new SettingCard(env.context, "2FA");
  const bool two_factor = core->mainHasValid2FaSync().value_or(false);
  card->add(new OptionCheckBox(env.context,
                               dialog_row(env, tab, "enable-2fa-title", "2fa", two_factor, unlocked,
                                          "cancel-2fa-confirm-tip", false)));
  if (two_factor) {
    OptionCheckBoxSpec bot = dialog_row(env, tab, "Telegram bot", "bot", core->mainHasValidBotSync().value_or(false),
                                        unlocked, "cancel-bot-confirm-tip", true);
    bot.tip = "enable-bot-tip";
    auto* bot_row = new OptionCheckBox(env.context, std::move(bot));
    bot_row->setContentsMargins(30, 0, 0, 0);
    card->add(bot_row);
    OptionCheckBoxSpec trusted;
    trusted.label = "Enable trusted devices";
    trusted.key = "enable-trusted-devices";
    trusted.enabled = unlocked;
    trusted.tip = "enable-trusted-devices-tip";
    trusted.update = [&tab](bool) { tab.rebuildSoon(); };
    card->add(new OptionCheckBox(env.context, std::move(trusted)));
    if (env.context.common->mainGetBoolOptionSync("enable-trusted-devices").value_or(true) && env.deps->env != nullptr &&
        env.deps->dialogs != nullptr) {
      common::DialogEnvironment* denv = env.deps->env;
      common::OverlayDialogManager* dialogs = env.deps->dialogs;
      const TabEnv copy = env;
      card->add(make_setting_button(env.context, "Manage trusted devices", [copy, denv, dialogs] {
        copy.context.spawn(common::manageTrustedDeviceDialog(*denv, *dialogs, [] {
          return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
        }));
      }, unlocked));
    }
  }
  return card;
}

// A number field with its "Apply" under a Boolean row; the field passes only 0-65535 without leading zeros.
QWidget* number_row(const TabEnv& env, RebuildingTab& tab, const std::string& label, const std::string& key,
                    const char* hint, bool enabled) {
  bridge::ParlaneImpl* core = env.core();
  auto* box = new QWidget();
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* field = new QLineEdit(box);
  field->setObjectName(qs(key + "Field"));
  field->setFixedWidth(95);
  field->setPlaceholderText(QString::fromLatin1(hint));
  field->setText(qs(core->mainGetOptionSync(key).value_or("")));
  field->setEnabled(enabled);
  auto* apply = new QPushButton(qs(env.tr("Apply")), box);
  apply->setObjectName(qs(key + "Apply"));
  apply->setEnabled(false);
  layout->addWidget(field);
  layout->addWidget(apply);
  QObject::connect(field, &QLineEdit::textEdited, field, [field, apply, enabled](const QString& text) {
    if (!text.isEmpty() && !port_field_accepts(text.toStdString())) field->setText(QString());
    apply->setEnabled(enabled);
  });
  QObject::connect(apply, &QPushButton::clicked, apply, [env, &tab, key, field, apply] {
    apply->setEnabled(false);
    store_and_rebuild(env, tab, key, field->text().toStdString());
  });
  return make_sub_labeled(env.context, label, box, enabled);
}

SettingCard* security_card(const TabEnv& env, RebuildingTab& tab, bool unlocked) {
  bridge::ParlaneImpl* core = env.core();
  common::CommonHelpers& common = *env.context.common;
  auto* card = new SettingCard(env.context, "Security");
  auto rebuild = [&tab](bool) { tab.rebuildSoon(); };
  {
    OptionCheckBoxSpec spec;
    spec.label = "Deny LAN discovery";
    spec.key = "enable-lan-discovery";
    spec.reverse = true;
    spec.enabled = unlocked;
    card->add(new OptionCheckBox(env.context, std::move(spec)));
  }
  {
    OptionCheckBoxSpec spec;
    spec.label = "Enable direct IP access";
    spec.key = "direct-server";
    spec.enabled = unlocked;
    spec.update = rebuild;
    card->add(new OptionCheckBox(env.context, std::move(spec)));
    const bool direct = common.mainGetBoolOptionSync("direct-server").value_or(false);
    if (direct) {
      card->add(number_row(env, tab, "Port", "direct-access-port", "21118", unlocked && !fixed(env, "direct-access-port")));
    }
  }
  const struct {
    const char* label;
    const char* key;
    bool id;
  } lists[] = {{"Use IP Whitelisting", "whitelist", false}, {"Use ID whitelisting", "id-whitelist", true}};
  for (const auto& list : lists) {
    OptionCheckBoxSpec spec;
    spec.label = list.label;
    spec.key = list.key;
    spec.enabled = unlocked;
    const bool id = list.id;
    spec.optGetter = [env](const std::string& key) {
      bridge::ParlaneImpl* c = env.core();
      return c != nullptr && whitelist_in_use(c->mainGetOptionSync(key).value_or(""));
    };
    // The row opens the list's dialog; the dialog stores the list and the tab shows what it stored.
    spec.optSetter = [env, &tab, id](std::string, bool) -> runtime::Task<bridge::CoreResult<void>> {
      if (env.deps->env != nullptr && env.deps->dialogs != nullptr) {
        QPointer<RebuildingTab> t(&tab);
        auto done = [t] {
          if (!t.isNull()) t->rebuildSoon();
        };
        auto shown = id ? common::changeIdWhiteList(*env.deps->env, *env.deps->dialogs, done)
                        : common::changeWhiteList(*env.deps->env, *env.deps->dialogs, done);
        co_await std::move(shown);
      }
      co_return velmora::err(bridge::CoreCallError{"DIALOG", "the dialog stores the list", {}});
    };
    card->add(new OptionCheckBox(env.context, std::move(spec)));
  }
  {
    OptionCheckBoxSpec spec;
    spec.label = "auto_disconnect_option_tip";
    spec.key = "allow-auto-disconnect";
    spec.enabled = unlocked;
    spec.update = rebuild;
    card->add(new OptionCheckBox(env.context, std::move(spec)));
    if (common.mainGetBoolOptionSync("allow-auto-disconnect").value_or(false)) {
      card->add(number_row(env, tab, "Timeout in minutes", "auto-disconnect-timeout", "10",
                           unlocked && !fixed(env, "auto-disconnect-timeout")));
    }
  }
  {
    OptionCheckBoxSpec spec;
    spec.label = "keep-awake-during-incoming-sessions-label";
    spec.key = "keep-awake-during-incoming-sessions";
    spec.enabled = unlocked;
    card->add(new OptionCheckBox(env.context, std::move(spec)));
  }
  const bool installed = core->mainIsInstalled().value_or(false);
  if (installed) {
    OptionCheckBoxSpec spec;
    spec.label = "allow-only-conn-window-open-tip";
    spec.key = "allow-only-conn-window-open";
    spec.enabled = unlocked;
    card->add(new OptionCheckBox(env.context, std::move(spec)));
    if (!common.isUnlockPinDisabled().value_or(false)) {
      OptionCheckBoxSpec pin;
      pin.label = "Unlock with PIN";
      pin.key = "unlock-pin";
      pin.enabled = unlocked && !fixed(env, "whitelist");
      pin.optGetter = [env](const std::string&) {
        bridge::ParlaneImpl* c = env.core();
        return c != nullptr && !c->mainGetUnlockPin().value_or("").empty();
      };
      pin.optSetter = [env, &tab](std::string, bool) -> runtime::Task<bridge::CoreResult<void>> {
        bridge::ParlaneImpl* c = env.core();
        if (c != nullptr && env.deps->env != nullptr && env.deps->dialogs != nullptr) {
          QPointer<RebuildingTab> t(&tab);
          common::changeUnlockPinDialog(*env.deps->env, *env.deps->dialogs, c->mainGetUnlockPin().value_or(""), [t] {
            if (!t.isNull()) t->rebuildSoon();
          });
        }
        co_return velmora::err(bridge::CoreCallError{"DIALOG", "the dialog stores the PIN", {}});
      };
      card->add(new OptionCheckBox(env.context, std::move(pin)));
    }
  }
  return card;
}

}  // namespace

RebuildingTab* make_safety_tab(const TabEnv& env) {
  bridge::ParlaneImpl* core = env.core();
  // A portable copy opens unlocked; an installed one stays locked until one unlock.
  auto locked = std::make_shared<bool>(core != nullptr && core->mainIsInstalled().value_or(false));
  const TabEnv copy = env;
  auto* made = new RebuildingTab("safetyTab", [copy, locked](RebuildingTab& tab, QWidget* content) {
    auto* column = new QVBoxLayout(content);
    // Cards stand 15 from the left and 15 apart.
    column->setContentsMargins(15, 15, 15, 0);
    column->setSpacing(15);
    if (copy.core() == nullptr || copy.context.common == nullptr) {
      finish_column(content);
      return;
    }
    // The checklist's unlock holds for the process.
    if (*locked && unlocked_by_readiness(copy)) *locked = false;
    // The product's notice heads the locked body in the access layout; elsewhere the lock card stands above it.
    QWidget* notice = *locked ? make_product_unlock_notice(copy) : nullptr;
    if (notice == nullptr && *locked) {
      QPointer<RebuildingTab> t(&tab);
      column->addWidget(make_lock_card(copy.context, "Unlock Security Settings", [copy, locked, t] {
        if (copy.deps->env == nullptr || copy.deps->dialogs == nullptr) return;
        copy.context.spawn(common::unlockLockedAction(*copy.deps->env, *copy.deps->dialogs, [locked, t] {
          *locked = false;
          if (!t.isNull()) t->rebuildSoon();
        }));
      }));
    }
    auto* body = new QWidget(content);
    body->setObjectName(QStringLiteral("safetyBody"));
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(15);
    const bool unlocked = !*locked;
    rows->addWidget(permissions_card(copy, tab, unlocked));
    rows->addWidget(password_card(copy, tab, unlocked));
    rows->addWidget(two_factor_card(copy, tab, unlocked));
    if (!copy.context.common->isChangeIdDisabled().value_or(false)) {
      auto* id = new SettingCard(copy.context, "ID");
      std::function<void()> change;
      if (copy.deps->env != nullptr && copy.deps->dialogs != nullptr) {
        change = [copy] { common::changeIdDialog(*copy.deps->env, *copy.deps->dialogs); };
      }
      const bool ready = !copy.deps->service_ready || copy.deps->service_ready();
      id->add(make_setting_button(copy.context, "Change ID", change, unlocked && ready && change));
      rows->addWidget(id);
    }
    rows->addWidget(security_card(copy, tab, unlocked));
    // A locked tab can be read but not operated: nothing in it takes the pointer or the focus.
    body->setEnabled(unlocked);
    column->addWidget(notice != nullptr ? widgets::make_settings_access_layout(notice, body) : body);
    finish_column(content);
  });
  follow_readiness(copy, made);
  return made;
}

}  // namespace velmora::ui::desktop::pages

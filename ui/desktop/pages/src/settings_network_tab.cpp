// The Network tab: the ID/relay server and proxy dialogs and the transport switches, behind the unlock bar of an
// installed app.
#include <QFrame>
#include <QVBoxLayout>

#include "settings_tab_pages.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/locked_actions.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/proxy_dialog.hpp"
#include "velmora/ui/common/server_settings_dialog.hpp"

namespace velmora::ui::desktop::pages {
namespace {

QWidget* divider() {
  auto* line = new QFrame();
  line->setFrameShape(QFrame::HLine);
  line->setObjectName(QStringLiteral("networkDivider"));
  return line;
}

void add_switch(const TabEnv& env, SettingCard* card, RebuildingTab& tab, const char* label, const char* key,
                bool unlocked, const std::string& tip) {
  OptionCheckBoxSpec spec;
  spec.label = label;
  spec.key = key;
  spec.enabled = unlocked;
  spec.tip = tip;
  spec.update = [&tab](bool) { tab.rebuildSoon(); };
  if (std::string_view(key) == "disable-udp") {
    // Stored directly as "Y" or "N", not through the Boolean convention of its prefix.
    spec.optGetter = [env](const std::string& k) {
      bridge::ParlaneImpl* c = env.core();
      return c != nullptr && c->mainGetOptionSync(k).value_or("") == "Y";
    };
    spec.optSetter = [env](std::string k, bool on) -> runtime::Task<bridge::CoreResult<void>> {
      bridge::ParlaneImpl* c = env.core();
      if (c == nullptr) co_return velmora::err(bridge::CoreCallError{"UNBOUND", "no core", {}});
      auto set = c->mainSetOption(k, on ? "Y" : "N");
      co_return co_await std::move(set);
    };
  }
  card->add(new OptionCheckBox(env.context, std::move(spec)));
}

}  // namespace

RebuildingTab* make_network_tab(const TabEnv& env) {
  bridge::ParlaneImpl* core = env.core();
  auto locked = std::make_shared<bool>(core != nullptr && core->mainIsInstalled().value_or(false));
  const TabEnv copy = env;
  auto* made = new RebuildingTab("networkTab", [copy, locked](RebuildingTab& tab, QWidget* content) {
    auto* column = new QVBoxLayout(content);
    // Cards stand 15 from the left and 15 apart.
    column->setContentsMargins(15, 15, 15, 0);
    column->setSpacing(15);
    bridge::ParlaneImpl* c = copy.core();
    if (c == nullptr || copy.context.common == nullptr) {
      finish_column(content);
      return;
    }
    QPointer<RebuildingTab> self(&tab);
    // The checklist's unlock holds for the process.
    if (*locked && unlocked_by_readiness(copy)) *locked = false;
    if (QWidget* notice = *locked ? make_product_unlock_notice(copy) : nullptr) {
      column->addWidget(notice);
    } else if (*locked) {
      column->addWidget(make_lock_card(copy.context, "Unlock Network Settings", [copy, locked, self] {
        if (copy.deps->env == nullptr || copy.deps->dialogs == nullptr) return;
        copy.context.spawn(common::unlockLockedAction(*copy.deps->env, *copy.deps->dialogs, [locked, self] {
          *locked = false;
          if (!self.isNull()) self->rebuildSoon();
        }));
      }));
    }
    const auto hidden = [c](const char* key) { return c->mainGetBuildinOption(key).value_or("") == "Y"; };
    const bool no_server = hidden("hide-server-settings");
    const bool no_proxy = hidden("hide-proxy-settings");
    const bool no_websocket = hidden("hide-websocket-settings");
    if (!(no_server && no_proxy && no_websocket)) {
      const bool unlocked = !*locked;
      auto* card = new SettingCard(copy.context, "Network");
      const bool dialogs = copy.deps->env != nullptr && copy.deps->dialogs != nullptr;
      if (!no_server) {
        std::function<void()> open;
        if (dialogs) {
          open = [copy, self] {
            common::AccountHooks account;
            copy.context.spawn(common::showServerSettings(*copy.deps->env, account, *copy.deps->dialogs, [self] {
              if (!self.isNull()) self->rebuildSoon();
            }));
          };
        }
        card->add(make_setting_button(copy.context, "ID/Relay Server", open, unlocked && dialogs));
      }
      if (!no_server && !no_proxy) card->add(divider());
      if (!no_proxy) {
        std::function<void()> open;
        if (dialogs) open = [copy] { copy.context.spawn(common::changeSocks5Proxy(*copy.deps->env, *copy.deps->dialogs)); };
        card->add(make_setting_button(copy.context, "Socks5/Http(s) Proxy", open, unlocked && dialogs));
      }
      if (!no_websocket) {
        if (!no_server || !no_proxy) card->add(divider());
        add_switch(copy, card, tab, "Use WebSocket", "allow-websocket", unlocked, "websocket_tip");
      }
      column->addWidget(card);
      // The rows that matter only off the public servers follow once the core says which it uses.
      copy.context.spawn([](TabEnv e, QPointer<SettingCard> target, QPointer<RebuildingTab> t,
                            bool open) -> runtime::Task<void> {
        bridge::ParlaneImpl* pc = e.core();
        if (pc == nullptr) co_return;
        auto asking = pc->mainIsUsingPublicServer();
        auto public_server = co_await std::move(asking);
        if (target.isNull() || t.isNull() || (public_server && *public_server)) co_return;
        target->add(divider());
        add_switch(e, target.data(), *t, "Allow insecure TLS fallback", "allow-insecure-tls-fallback", open,
                   "allow-insecure-tls-fallback-tip");
        if (!pc->isOutgoingOnly().value_or(false)) {
          target->add(divider());
          add_switch(e, target.data(), *t, "Disable UDP", "disable-udp", open, "");
        }
      }(copy, QPointer<SettingCard>(card), self, unlocked));
      card->setEnabled(unlocked);
    }
    finish_column(content);
  });
  follow_readiness(copy, made);
  return made;
}

}  // namespace velmora::ui::desktop::pages

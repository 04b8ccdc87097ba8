// The Display tab: the defaults every new session starts with (view, scroll, quality and codec choices, the
// privacy mode implementation and the other on/off defaults). Each choice writes and builds the tab again.
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "settings_tab_pages.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/options.hpp"

namespace velmora::ui::desktop::pages {
namespace {

struct Choice {
  const char* label;
  const char* value;
};

constexpr Choice kViewStyles[] = {{"Scale original", "original"}, {"Scale adaptive", "adaptive"}};
constexpr Choice kScrollStyles[] = {{"ScrollAuto", "scrollauto"}, {"Scrollbar", "scrollbar"}, {"ScrollEdge", "scrolledge"}};
constexpr Choice kQualities[] = {{"Good image quality", "best"},
                                 {"Balanced", "balanced"},
                                 {"Optimize reaction time", "low"},
                                 {"Custom", "custom"}};

struct OtherDefault {
  const char* label;
  const char* key;
};
constexpr OtherDefault kOtherDefaults[] = {
    {"View Mode", "view_only"},
    {"show_monitors_tip", "show_monitors_toolbar"},
    {"Collapse toolbar", "collapse_toolbar"},
    {"Show remote cursor", "show_remote_cursor"},
    {"Follow remote cursor", "follow_remote_cursor"},
    {"Follow remote window focus", "follow_remote_window"},
    {"Zoom cursor", "zoom-cursor"},
    {"Show quality monitor", "show_quality_monitor"},
    {"Mute", "disable_audio"},
    {"Enable file copy and paste", "enable-file-copy-paste"},
    {"Disable clipboard", "disable_clipboard"},
    {"Lock after session end", "lock_after_session_end"},
    {"Privacy mode", "privacy_mode"},
    {"True color (4:4:4)", "i444"},
    {"Reverse mouse wheel", "reverse_mouse_wheel"},
    {"swap-left-right-mouse", "swap-left-right-mouse"},
    {"Show displays as individual windows", "displays_as_individual_windows"},
    {"Use all my displays for the remote session", "use_all_my_displays_for_the_remote_session"},
    {"Keep terminal sessions on disconnect", "terminal-persistent"},
    {"Allow terminal apps to copy to clipboard", "allow-terminal-clipboard-write"},
};
constexpr std::string_view kLocalDefault = "allow-terminal-clipboard-write";

bool fixed(const TabEnv& env, const std::string& key) {
  return env.context.common != nullptr && env.context.common->isOptionFixed(key).value_or(false);
}

void store_default(const TabEnv& env, RebuildingTab& tab, std::string key, std::string value, bool local = false) {
  env.context.spawn([](TabEnv e, std::string k, std::string v, bool l, QPointer<RebuildingTab> t) -> runtime::Task<void> {
    bridge::ParlaneImpl* core = e.core();
    if (core == nullptr) co_return;
    auto set = l ? core->mainSetLocalOption(k, v) : core->mainSetUserDefaultOption(k, v);
    auto stored = co_await std::move(set);
    if (!stored) e.context.debug(k + " not stored: " + stored.error().message);
    if (!t.isNull()) t->rebuild();
  }(env, std::move(key), std::move(value), local, QPointer<RebuildingTab>(&tab)));
}

template <std::size_t N>
SettingCard* radio_card(const TabEnv& env, RebuildingTab& tab, const char* title, const char* key,
                        const Choice (&choices)[N]) {
  bridge::ParlaneImpl* core = env.core();
  auto* card = new SettingCard(env.context, title);
  const std::string stored = core->mainGetUserDefaultOption(key).value_or("");
  const bool locked = fixed(env, key);
  for (const Choice& choice : choices) {
    std::function<void()> chosen;
    if (!locked) {
      const std::string k = key;
      const std::string v = choice.value;
      chosen = [env, &tab, k, v] { store_default(env, tab, k, v); };
    }
    QWidget* radio = make_setting_radio(env.context, choice.label, stored == choice.value, std::move(chosen));
    radio->setObjectName(QString::fromLatin1(key) + QStringLiteral("_") + QLatin1String(choice.value));
    card->add(radio);
  }
  return card;
}

}  // namespace

RebuildingTab* make_display_tab(const TabEnv& env) {
  const TabEnv copy = env;
  return new RebuildingTab("displayTab", [copy](RebuildingTab& tab, QWidget* content) {
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    bridge::ParlaneImpl* core = copy.core();
    if (core == nullptr || copy.context.common == nullptr) {
      finish_column(content);
      return;
    }
    column->addWidget(radio_card(copy, tab, "Default View Style", "view_style", kViewStyles));
    column->addWidget(radio_card(copy, tab, "Default Scroll Style", "scroll_style", kScrollStyles));
    column->addWidget(radio_card(copy, tab, "Default Image Quality", "image_quality", kQualities));
    {
      std::vector<Choice> codecs{{"Auto", "auto"}, {"VP8", "vp8"}, {"VP9", "vp9"}, {"AV1", "av1"}};
      const nlohmann::json hw = nlohmann::json::parse(core->mainSupportedHwdecodings().value_or(""), nullptr, false);
      if (hw.is_object()) {
        if (hw.value("h264", false) == true) codecs.push_back({"H264", "h264"});
        if (hw.value("h265", false) == true) codecs.push_back({"H265", "h265"});
      } else {
        copy.context.debug("failed to parse supported hwdecodings");
      }
      auto* card = new SettingCard(copy.context, "Default Codec");
      const std::string stored = core->mainGetUserDefaultOption("codec-preference").value_or("");
      const bool locked = fixed(copy, "codec-preference");
      for (const Choice& choice : codecs) {
        std::function<void()> chosen;
        if (!locked) {
          const std::string v = choice.value;
          chosen = [copy, &tab, v] { store_default(copy, tab, "codec-preference", v); };
        }
        QWidget* radio = make_setting_radio(copy.context, choice.label, stored == choice.value, std::move(chosen));
        radio->setObjectName(QStringLiteral("codec-preference_") + QLatin1String(choice.value));
        card->add(radio);
      }
      column->addWidget(card);
    }
    {
      const nlohmann::json impls =
          nlohmann::json::parse(core->mainSupportedPrivacyModeImpls().value_or(""), nullptr, false);
      if (!impls.is_array()) {
        copy.context.debug("failed to parse supported privacy mode impls");
      } else if (impls.size() >= 2) {
        auto* card = new SettingCard(copy.context, "Privacy mode");
        std::string current = core->mainGetOptionSync("privacy-mode-impl-key").value_or("");
        bool known = false;
        for (const auto& entry : impls) {
          if (entry.is_array() && entry.size() == 2 && entry[0] == current) known = true;
        }
        if (!known) current = core->mainDefaultPrivacyModeImpl().value_or("");
        for (const auto& entry : impls) {
          if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string()) continue;
          const std::string key = entry[0].get<std::string>();
          std::function<void()> chosen;
          if (!fixed(copy, "privacy-mode-impl-key")) {
            chosen = [copy, &tab, key] {
              copy.context.spawn([](TabEnv e, std::string v, QPointer<RebuildingTab> t) -> runtime::Task<void> {
                bridge::ParlaneImpl* c = e.core();
                if (c == nullptr) co_return;
                auto set = c->mainSetOption("privacy-mode-impl-key", v);
                (void)co_await std::move(set);
                if (!t.isNull()) t->rebuild();
              }(copy, key, QPointer<RebuildingTab>(&tab)));
            };
          }
          card->add(make_setting_radio(copy.context, entry[1].get<std::string>(), key == current, std::move(chosen)));
        }
        column->addWidget(card);
      }
    }
    {
      auto* card = new SettingCard(copy.context, "Other Default Options");
      const bool custom_client = copy.context.common->isCustomClient();
      const bool settings_disabled = core->isDisableSettings().value_or(false);
      for (const OtherDefault& entry : kOtherDefaults) {
        const std::string key = entry.key;
        const bool local = key == kLocalDefault;
        OptionCheckBoxSpec spec;
        spec.label = entry.label;
        spec.key = key;
        spec.enabled = !(local && settings_disabled);
        spec.optGetter = [copy, local](const std::string& k) {
          bridge::ParlaneImpl* c = copy.core();
          if (c == nullptr) return false;
          return (local ? c->mainGetLocalOption(k) : c->mainGetUserDefaultOption(k)).value_or("") == "Y";
        };
        spec.optSetter = [copy, local, custom_client](std::string k, bool on) -> runtime::Task<bridge::CoreResult<void>> {
          bridge::ParlaneImpl* c = copy.core();
          if (c == nullptr) co_return velmora::err(bridge::CoreCallError{"UNBOUND", "no core", {}});
          const std::string off = (local || k == "enable-file-copy-paste" || custom_client) ? "N" : "";
          auto set = local ? c->mainSetLocalOption(k, on ? "Y" : "N") : c->mainSetUserDefaultOption(k, on ? "Y" : off);
          co_return co_await std::move(set);
        };
        card->add(new OptionCheckBox(copy.context, std::move(spec)));
      }
      column->addWidget(card);
    }
    finish_column(content);
  });
}

}  // namespace velmora::ui::desktop::pages

// The Display tab: the defaults every new session starts with (view, scroll, quality and codec choices, the
// privacy mode implementation and the other on/off defaults). Each choice writes and builds the tab again.
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <cmath>
#include <nlohmann/json.hpp>

#include "settings_tab_pages.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/desktop/pages/edge_thickness_control.hpp"
#include "velmora/ui/common/setting_widgets/custom_image_quality.hpp"
#include "velmora/ui/common/setting_widgets/other_default_settings.hpp"
#include "velmora/ui/common/setting_widgets/trackpad_speed_widget.hpp"
#include "velmora/ui/desktop/widgets/preference_sections.hpp"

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

bool product(const TabEnv& env) { return env.context.common != nullptr && env.context.common->isProduct(); }

// One choice of a group whose stored value is `stored`: the standard radio row, or the kit's radio in the product.
// `chosen` is none when the choice is fixed.
QWidget* choice_radio(const TabEnv& env, const std::string& label, const std::string& value, const std::string& stored,
                      std::function<void()> chosen) {
  if (!product(env)) return make_setting_radio(env.context, label, stored == value, std::move(chosen));
  std::function<void(const std::string&)> pick;
  if (chosen) pick = [chosen](const std::string&) { chosen(); };
  return new widgets::VelmoraPreferenceRadio(product_theme_of(env), env.tr(label), value, stored, std::move(pick));
}

// A titled group of rows: the standard card, or the kit's section card in the product.
QWidget* titled_group(const TabEnv& env, const char* title, const std::vector<QWidget*>& rows) {
  if (product(env)) {
    auto* section = new widgets::VelmoraSettingsSection(product_theme_of(env), env.tr(title), rows);
    return section;
  }
  auto* card = new SettingCard(env.context, title);
  for (QWidget* row : rows) card->add(row);
  return card;
}

template <std::size_t N>
std::vector<QWidget*> radio_rows(const TabEnv& env, RebuildingTab& tab, const char* key, const Choice (&choices)[N]) {
  bridge::ParlaneImpl* core = env.core();
  const std::string stored = core->mainGetUserDefaultOption(key).value_or("");
  const bool locked = fixed(env, key);
  std::vector<QWidget*> rows;
  for (const Choice& choice : choices) {
    std::function<void()> chosen;
    if (!locked) {
      const std::string k = key;
      const std::string v = choice.value;
      chosen = [env, &tab, k, v] { store_default(env, tab, k, v); };
    }
    QWidget* radio = choice_radio(env, choice.label, choice.value, stored, std::move(chosen));
    radio->setObjectName(QString::fromLatin1(key) + QStringLiteral("_") + QLatin1String(choice.value));
    rows.push_back(radio);
  }
  return rows;
}

// The edge thickness under the edge-scroll choice. A value is written one second after the slider last moved
// (a write at every step would rebuild the tab under the dragging pointer), then the tab is built again from what
// was stored unless the slider is still held.
QWidget* edge_thickness_row(const TabEnv& env, RebuildingTab& tab) {
  bridge::ParlaneImpl* core = env.core();
  const int stored = stored_edge_thickness(core->mainGetUserDefaultOption("edge-scroll-edge-thickness").value_or(""));
  std::function<void(double)> changed;
  if (!fixed(env, "edge-scroll-edge-thickness") && env.context.scheduler != nullptr) {
    auto timer = std::make_shared<runtime::ScopedTimer>();
    QPointer<RebuildingTab> target(&tab);
    changed = [env, timer, target](double value) {
      const std::string text = std::to_string(std::lround(value));
      *timer = runtime::ScopedTimer(env.context.scheduler->post_after(std::chrono::seconds(1), [env, target, text] {
        env.context.spawn([](TabEnv e, std::string v, QPointer<RebuildingTab> t) -> runtime::Task<void> {
          bridge::ParlaneImpl* c = e.core();
          if (c == nullptr) co_return;
          auto set = c->mainSetUserDefaultOption("edge-scroll-edge-thickness", v);
          auto written = co_await std::move(set);
          if (!written) e.context.debug("edge-scroll-edge-thickness not stored: " + written.error().message);
          if (t.isNull()) co_return;
          for (auto* slider : t->findChildren<EdgeThicknessControl*>()) {
            if (slider->isSliderDown()) co_return;
          }
          t->rebuild();
        }(env, text, target));
      }));
    };
  }
  auto* control = new EdgeThicknessControl(stored, std::move(changed));
  control->setContentsMargins(15, 4, 15, 4);
  return control;
}

}  // namespace

RebuildingTab* make_display_tab(const TabEnv& env) {
  const TabEnv copy = env;
  return new RebuildingTab("displayTab", [copy](RebuildingTab& tab, QWidget* content) {
    auto* column = new QVBoxLayout(content);
    // Cards stand 15 from the left and 15 apart.
    column->setContentsMargins(15, 15, 15, 0);
    column->setSpacing(15);
    bridge::ParlaneImpl* core = copy.core();
    if (core == nullptr || copy.context.common == nullptr) {
      finish_column(content);
      return;
    }
    column->addWidget(titled_group(copy, "Default View Style", radio_rows(copy, tab, "view_style", kViewStyles)));
    {
      std::vector<QWidget*> rows = radio_rows(copy, tab, "scroll_style", kScrollStyles);
      if (core->mainGetUserDefaultOption("scroll_style").value_or("") == "scrolledge") {
        rows.push_back(edge_thickness_row(copy, tab));
      }
      column->addWidget(titled_group(copy, "Default Scroll Style", rows));
    }
    {
      std::vector<QWidget*> rows = radio_rows(copy, tab, "image_quality", kQualities);
      if (core->mainGetUserDefaultOption("image_quality").value_or("") == "custom") {
        common::setting_widgets::ImageQualityBinding binding;
        binding.core = copy.context.core;
        binding.common = copy.context.common;
        binding.scheduler = copy.context.scheduler;
        binding.translate = copy.context.translate;
        binding.spawn = [copy](runtime::Task<void> task) { copy.context.spawn(std::move(task)); };
        binding.log = [copy](const std::string& line) { copy.context.debug(line); };
        rows.push_back(common::setting_widgets::custom_image_quality_setting(binding));
      }
      column->addWidget(titled_group(copy, "Default Image Quality", rows));
    }
    {
      std::vector<Choice> codecs{{"Auto", "auto"}, {"VP8", "vp8"}, {"VP9", "vp9"}, {"AV1", "av1"}};
      const nlohmann::json hw = nlohmann::json::parse(core->mainSupportedHwdecodings().value_or(""), nullptr, false);
      if (hw.is_object()) {
        if (hw.value("h264", false) == true) codecs.push_back({"H264", "h264"});
        if (hw.value("h265", false) == true) codecs.push_back({"H265", "h265"});
      } else {
        copy.context.debug("failed to parse supported hwdecodings");
      }
      const std::string stored = core->mainGetUserDefaultOption("codec-preference").value_or("");
      const bool locked = fixed(copy, "codec-preference");
      std::vector<QWidget*> rows;
      for (const Choice& choice : codecs) {
        std::function<void()> chosen;
        if (!locked) {
          const std::string v = choice.value;
          chosen = [copy, &tab, v] { store_default(copy, tab, "codec-preference", v); };
        }
        QWidget* radio = choice_radio(copy, choice.label, choice.value, stored, std::move(chosen));
        radio->setObjectName(QStringLiteral("codec-preference_") + QLatin1String(choice.value));
        rows.push_back(radio);
      }
      column->addWidget(titled_group(copy, "Default Codec", rows));
    }
    {
      auto* card = new SettingCard(copy.context, "Default trackpad speed");
      common::setting_widgets::TrackpadSpeedSpec spec;
      spec.speed = std::make_shared<int>(common::setting_widgets::stored_trackpad_speed(core->mainGetUserDefaultOption("trackpad-speed").value_or("")));
      spec.compact = true;
      // The product's track flows, and stands still when the system asks for reduced motion.
      spec.animateTrack = product(copy);
      spec.reduceMotion = copy.deps != nullptr && copy.deps->reduce_motion && copy.deps->reduce_motion();
      spec.onSettled = [copy](int speed) {
        copy.context.spawn([](TabEnv e, std::string v) -> runtime::Task<void> {
          bridge::ParlaneImpl* c = e.core();
          if (c == nullptr) co_return;
          auto set = c->mainSetUserDefaultOption("trackpad-speed", v);
          auto stored = co_await std::move(set);
          if (!stored) e.context.debug("trackpad-speed not stored: " + stored.error().message);
        }(copy, std::to_string(speed)));
      };
      card->add(new common::setting_widgets::TrackpadSpeedWidget(copy.context.scheduler, std::move(spec)));
      column->addWidget(card);
    }
    {
      const nlohmann::json impls =
          nlohmann::json::parse(core->mainSupportedPrivacyModeImpls().value_or(""), nullptr, false);
      if (!impls.is_array()) {
        copy.context.debug("failed to parse supported privacy mode impls");
      } else if (impls.size() >= 2) {
        std::vector<QWidget*> rows;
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
          rows.push_back(choice_radio(copy, entry[1].get<std::string>(), key, current, std::move(chosen)));
        }
        column->addWidget(titled_group(copy, "Privacy mode", rows));
      }
    }
    {
      auto* card = new SettingCard(copy.context, "Other Default Options");
      const bool custom_client = copy.context.common->isCustomClient();
      const bool settings_disabled = core->isDisableSettings().value_or(false);
      namespace sw = common::setting_widgets;
      for (const sw::OtherDefaultSetting& entry : sw::other_default_settings()) {
        const std::string key(entry.key);
        const bool local = key == sw::kLocalOtherDefault;
        OptionCheckBoxSpec spec;
        spec.label = std::string(entry.label);
        spec.key = key;
        // A fixed entry is the row's own rule; the local entry also follows the disabled settings.
        spec.enabled = !(local && settings_disabled);
        spec.optGetter = [copy](const std::string& k) {
          bridge::ParlaneImpl* c = copy.core();
          return c != nullptr && sw::get_other_default_setting_option(*c, k) == "Y";
        };
        spec.optSetter = [copy, local, custom_client](std::string k, bool on) -> runtime::Task<bridge::CoreResult<void>> {
          bridge::ParlaneImpl* c = copy.core();
          if (c == nullptr) co_return velmora::err(bridge::CoreCallError{"UNBOUND", "no core", {}});
          const std::string off = (local || k == "enable-file-copy-paste" || custom_client) ? "N" : "";
          auto set = sw::set_other_default_setting_option(*c, k, on ? "Y" : off);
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

// The General tab: service, theme, language, hardware codec, recording and the client's other preferences.
#include <QApplication>
#include <QBoxLayout>
#include <QComboBox>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "settings_tab_pages.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/velmora_display_sleep_toggle.hpp"
#include "velmora/ui/desktop/pages/velmora_startup_card.hpp"
#include "velmora/ui/desktop/widgets/preference_kit.hpp"
#include "velmora/ui/desktop/widgets/preference_layout.hpp"
#include "velmora/ui/desktop/widgets/preference_sections.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::pages {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// The rows of the "Other" card that are plain Boolean options, in the card's order.
struct OtherRow {
  const char* label;
  const char* key;
  bool server;
  enum class When { notIncoming, notOutgoing, notCustom, always } when;
  const char* tip;
};

constexpr OtherRow kOtherHead[] = {
    {"Confirm before closing multiple tabs", "enable-confirm-closing-tabs", false, OtherRow::When::notIncoming, ""},
    {"allow-remote-toolbar-docking-any-edge", "allow-multi-edge-toolbar-dock", false, OtherRow::When::notIncoming, ""},
    {"Adaptive bitrate", "enable-abr", true, OtherRow::When::notOutgoing, ""},
};
constexpr OtherRow kOtherAfterWallpaper[] = {
    {"Open connection in new tab", "enable-open-new-connections-in-tabs", false, OtherRow::When::notIncoming, ""},
    {"Reuse one connection for port forwarding", "enable-port-forward-mux", false, OtherRow::When::notIncoming,
     "port-forward-mux-tip"},
};
constexpr OtherRow kOtherPunch[] = {
    {"Enable TCP hole punching", "enable-tcp-punch", false, OtherRow::When::notIncoming, ""},
    {"Enable UDP hole punching", "enable-udp-punch", false, OtherRow::When::notIncoming, ""},
    {"Enable IPv6 P2P connection", "enable-ipv6-punch", false, OtherRow::When::notIncoming, ""},
};
constexpr OtherRow kOtherTail[] = {
    {"Sync clipboard between sessions", "allow-sync-clipboard-between-sessions", false, OtherRow::When::notIncoming,
     "sync-clipboard-between-sessions-tip"},
    {"keep-awake-during-outgoing-sessions-label", "keep-awake-during-outgoing-sessions", false,
     OtherRow::When::notIncoming, ""},
};

struct Modes {
  bool incoming_only = false;
  bool outgoing_only = false;
  bool custom_client = false;
};

bool shown(OtherRow::When when, const Modes& m) {
  switch (when) {
    case OtherRow::When::notIncoming:
      return !m.incoming_only;
    case OtherRow::When::notOutgoing:
      return !m.outgoing_only;
    case OtherRow::When::notCustom:
      return !m.custom_client;
    case OtherRow::When::always:
      break;
  }
  return true;
}

void add_rows(const TabEnv& env, SettingCard* card, const Modes& modes, const OtherRow* begin, const OtherRow* end,
              RebuildingTab& tab, bool rebuild_on_change = false) {
  for (const OtherRow* row = begin; row != end; ++row) {
    if (!shown(row->when, modes)) continue;
    OptionCheckBoxSpec spec;
    spec.label = row->label;
    spec.key = row->key;
    spec.isServer = row->server;
    spec.tip = row->tip;
    if (rebuild_on_change) spec.update = [&tab](bool) { tab.rebuildSoon(); };
    card->add(new OptionCheckBox(env.context, std::move(spec)));
  }
}

void add_service(const TabEnv& env, QVBoxLayout* column, const Modes& modes, RebuildingTab& tab) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr || modes.outgoing_only) return;
  const bool stopped = core->mainGetOptionSync("stop-service").value_or("") == "Y";
  if (core->mainGetBuildinOption("hide-stop-service").value_or("") == "Y" && !stopped) return;
  auto* card = new SettingCard(env.context, "Service");
  const TabEnv copy = env;
  card->add(make_setting_button(env.context, stopped ? "Start" : "Stop", [copy, stopped, &tab] {
    copy.context.spawn([](TabEnv e, bool was_stopped, QPointer<RebuildingTab> t) -> runtime::Task<void> {
      bridge::ParlaneImpl* c = e.core();
      if (c == nullptr || e.context.common == nullptr) co_return;
      // An installed service is started and stopped by the administrator only.
      if (c->mainIsInstalled().value_or(false)) {
        auto allowed = co_await e.context.common->callMainCheckSuperUserPermission();
        if (!allowed || !*allowed) co_return;
      }
      auto stored = co_await c->mainSetOption("stop-service", was_stopped ? "" : "Y");
      if (!stored) e.context.debug("stop-service not stored: " + stored.error().message);
      if (!t.isNull()) t->rebuild();
    }(copy, stopped, QPointer<RebuildingTab>(&tab)));
  }));
  column->addWidget(card);
}

// The theme's choices, in the order both forms of the row list them.
struct ThemeChoice {
  const char* label;
  const char* name;
  common::ThemeMode mode;
};
constexpr ThemeChoice kThemeChoices[] = {{"Light", "light", common::ThemeMode::light},
                                         {"Dark", "dark", common::ThemeMode::dark},
                                         {"Follow System", "system", common::ThemeMode::system}};

void add_theme(const TabEnv& env, QVBoxLayout* column, RebuildingTab& tab) {
  auto* card = new SettingCard(env.context, "Theme");
  const common::ThemeMode current =
      env.deps->theme_preference ? env.deps->theme_preference() : common::ThemeMode::system;
  const bool fixed = env.context.common != nullptr && env.context.common->isOptionFixed("theme").value_or(false);
  const auto& choices = kThemeChoices;
  for (const auto& choice : choices) {
    std::function<void()> chosen;
    if (!fixed && env.deps->choose_theme) {
      const common::ThemeMode mode = choice.mode;
      auto choose = env.deps->choose_theme;
      chosen = [choose, mode, &tab] {
        choose(mode);
        tab.rebuildSoon();
      };
    }
    QWidget* radio = make_setting_radio(env.context, choice.label, current == choice.mode, std::move(chosen));
    radio->setObjectName(QStringLiteral("themeRadio_") + QLatin1String(choice.name));
    card->add(radio);
  }
  column->addWidget(card);
}

// The offered languages (key, name), "Default" first, and the stored choice (the default when not offered).
struct LanguageChoice {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string current;
  bool fixed = false;
};

runtime::Task<std::optional<LanguageChoice>> load_languages(TabEnv e, Modes m) {
  bridge::ParlaneImpl* c = e.core();
  if (c == nullptr) co_return std::nullopt;
  auto langs = co_await c->mainGetLangs();
  LanguageChoice choice;
  const std::string default_key = m.custom_client ? "default" : "";
  choice.entries.emplace_back(default_key, e.tr("Default"));
  const nlohmann::json list = nlohmann::json::parse(langs ? *langs : std::string(), nullptr, false);
  if (list.is_array()) {
    for (const auto& pair : list) {
      if (pair.is_array() && pair.size() >= 2 && pair[0].is_string() && pair[1].is_string()) {
        choice.entries.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
  } else {
    e.context.debug("language list is no JSON array");
  }
  choice.current = c->mainGetLocalOption("lang").value_or("");
  if (std::none_of(choice.entries.begin(), choice.entries.end(),
                   [&](const auto& p) { return p.first == choice.current; })) {
    choice.current = default_key;
  }
  choice.fixed = e.context.common != nullptr && e.context.common->isOptionFixed("lang").value_or(false);
  co_return choice;
}

// Stores the language, then every window rebuilds in it; a refused write rebuilds the tab from what is stored.
runtime::Task<void> store_language(TabEnv le, std::string lang, QPointer<RebuildingTab> lt) {
  bridge::ParlaneImpl* lc = le.core();
  if (lc == nullptr) co_return;
  auto stored = co_await lc->mainSetLocalOption("lang", lang);
  if (!stored) {
    le.context.debug("lang not stored: " + stored.error().message);
    if (!lt.isNull()) lt->rebuild();
    co_return;
  }
  if (le.deps->reload_all_windows) le.deps->reload_all_windows();
  auto changed = lc->mainChangeLanguage(lang);
  (void)co_await std::move(changed);
  if (!lt.isNull()) lt->rebuild();
}

void add_language(const TabEnv& env, QVBoxLayout* column, const Modes& modes, RebuildingTab& tab) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr) return;
  auto* card = new SettingCard(env.context, "Language");
  auto* box = new QComboBox();
  box->setObjectName(QStringLiteral("languageBox"));
  box->setEnabled(false);
  auto* row = new QWidget();
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(15, 0, 0, 0);
  layout->addWidget(box);
  layout->addStretch(1);
  card->add(row);
  column->addWidget(card);
  const TabEnv copy = env;
  env.context.spawn([](TabEnv e, QPointer<QComboBox> target, Modes m, QPointer<RebuildingTab> t) -> runtime::Task<void> {
    auto loading = load_languages(e, m);
    std::optional<LanguageChoice> choice = co_await std::move(loading);
    if (!choice || target.isNull()) co_return;
    const QSignalBlocker quiet(target.data());
    for (const auto& [key, name] : choice->entries) target->addItem(qs(name), qs(key));
    target->setCurrentIndex(target->findData(qs(choice->current)));
    target->setEnabled(!choice->fixed && choice->entries.size() > 1);
    QObject::connect(target.data(), &QComboBox::activated, target.data(), [e, target, t](int index) {
      const std::string key = target->itemData(index).toString().toStdString();
      e.context.spawn(store_language(e, key, t));
    });
  }(copy, QPointer<QComboBox>(box), modes, QPointer<RebuildingTab>(&tab)));
}

// The product's forms of the two: the theme as radios in a section card, the language as a select in one.
void add_product_theme(const TabEnv& env, QVBoxLayout* column, RebuildingTab& tab) {
  const common::ThemeData theme = product_theme_of(env);
  const common::ThemeMode current =
      env.deps->theme_preference ? env.deps->theme_preference() : common::ThemeMode::system;
  const bool fixed = env.context.common != nullptr && env.context.common->isOptionFixed("theme").value_or(false);
  const auto& choices = kThemeChoices;
  std::string group;
  for (const auto& choice : choices) {
    if (choice.mode == current) group = choice.name;
  }
  std::vector<QWidget*> radios;
  for (const auto& choice : choices) {
    std::function<void(const std::string&)> chosen;
    if (!fixed && env.deps->choose_theme) {
      const common::ThemeMode mode = choice.mode;
      auto choose = env.deps->choose_theme;
      chosen = [choose, mode, &tab](const std::string&) {
        choose(mode);
        tab.rebuildSoon();
      };
    }
    auto* radio = new widgets::VelmoraPreferenceRadio(theme, env.tr(choice.label), choice.name, group, std::move(chosen));
    radio->setObjectName(QStringLiteral("themeRadio_") + QLatin1String(choice.name));
    radios.push_back(radio);
  }
  auto* section = new widgets::VelmoraSettingsSection(theme, env.tr("Theme"), std::move(radios));
  section->setObjectName(QStringLiteral("velmoraSection_theme"));
  column->addWidget(section);
}

void add_product_language(const TabEnv& env, QVBoxLayout* column, const Modes& modes, RebuildingTab& tab) {
  if (env.core() == nullptr) return;
  const common::ThemeData theme = product_theme_of(env);
  // The select is drawn once the core answered with the offered languages; the slot keeps its place meanwhile.
  auto* slot = new QWidget();
  slot->setObjectName(QStringLiteral("velmoraLanguageSlot"));
  auto* slot_layout = new QVBoxLayout(slot);
  slot_layout->setContentsMargins(0, 0, 0, 0);
  slot_layout->addWidget(new widgets::VelmoraPreferenceSelect(theme, {}, env.tr("Default"), nullptr, slot));
  auto* section = new widgets::VelmoraSettingsSection(theme, env.tr("Language"), {slot});
  section->setObjectName(QStringLiteral("velmoraSection_language"));
  column->addWidget(section);
  const TabEnv copy = env;
  env.context.spawn([](TabEnv e, common::ThemeData th, QPointer<QWidget> target, Modes m,
                       QPointer<RebuildingTab> t) -> runtime::Task<void> {
    auto loading = load_languages(e, m);
    std::optional<LanguageChoice> choice = co_await std::move(loading);
    if (!choice || target.isNull()) co_return;
    std::vector<std::string> names;
    std::string current_name;
    for (const auto& [key, name] : choice->entries) {
      names.push_back(name);
      if (key == choice->current) current_name = name;
    }
    std::function<void(const std::string&)> chosen;
    if (!choice->fixed && choice->entries.size() > 1) {
      chosen = [e, t, entries = choice->entries](const std::string& name) {
        for (const auto& [key, shown] : entries) {
          if (shown == name) {
            e.context.spawn(store_language(e, key, t));
            return;
          }
        }
      };
    }
    for (QWidget* old : target->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      old->hide();
      old->deleteLater();
    }
    auto* select = new widgets::VelmoraPreferenceSelect(th, names, current_name, std::move(chosen), target.data());
    select->setObjectName(QStringLiteral("languageSelect"));
    target->layout()->addWidget(select);
  }(copy, theme, QPointer<QWidget>(slot), modes, QPointer<RebuildingTab>(&tab)));
}

void add_hwcodec(const TabEnv& env, QVBoxLayout* column) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr) return;
  if (!core->mainHasHwcodec().value_or(false) && !core->mainHasVram().value_or(false)) return;
  auto* card = new SettingCard(env.context, "Hardware Codec");
  OptionCheckBoxSpec spec;
  spec.label = "Enable hardware codec";
  spec.key = "enable-hwcodec";
  const TabEnv copy = env;
  spec.update = [copy](bool on) {
    bridge::ParlaneImpl* c = copy.core();
    if (on && c != nullptr) {
      copy.context.spawn([](bridge::ParlaneImpl* hw) -> runtime::Task<void> {
        auto checked = hw->mainCheckHwcodec();
        (void)co_await std::move(checked);
      }(c));
    }
  };
  card->add(new OptionCheckBox(env.context, std::move(spec)));
  column->addWidget(card);
}

void add_record(const TabEnv& env, QVBoxLayout* column, const Modes& modes) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr) return;
  auto* card = new SettingCard(env.context, "Recording");
  if (!modes.outgoing_only) {
    OptionCheckBoxSpec spec;
    spec.label = "Automatically record incoming sessions";
    spec.key = "allow-auto-record-incoming";
    card->add(new OptionCheckBox(env.context, std::move(spec)));
  }
  if (!modes.incoming_only) {
    OptionCheckBoxSpec spec;
    spec.label = "Automatically record outgoing sessions";
    spec.key = "allow-auto-record-outgoing";
    spec.isServer = false;
    card->add(new OptionCheckBox(env.context, std::move(spec)));
  }
  auto* row = new QWidget();
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(15, 0, 0, 0);
  layout->setSpacing(10);
  auto* label = new QLabel(qs(env.tr("Directory") + ":"), row);
  label->setTextFormat(Qt::PlainText);
  const std::string dir = core->mainVideoSaveDirectory(false).value_or("");
  auto* path = new QLabel(qs(dir), row);
  path->setObjectName(QStringLiteral("recordDirectory"));
  path->setTextFormat(Qt::PlainText);
  path->setWordWrap(true);
  path->setToolTip(qs(dir));
  layout->addWidget(label);
  layout->addWidget(path, 1);
  card->add(row);
  column->addWidget(card);
}

void add_webrtc(const TabEnv& env, SettingCard* card, RebuildingTab& tab) {
  OptionCheckBoxSpec spec;
  spec.label = "Enable WebRTC P2P connection";
  spec.key = "enable-webrtc";
  spec.isServer = false;
  spec.update = [&tab](bool) { tab.rebuildSoon(); };
  card->add(new OptionCheckBox(env.context, std::move(spec)));
  if (env.context.common == nullptr || !env.context.common->mainGetLocalBoolOptionSync("enable-webrtc").value_or(false)) {
    return;
  }
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr) return;
  const bool fixed = env.context.common->isOptionFixed("relay-fallback-delay").value_or(false);
  auto stored = std::make_shared<std::string>(trimmed(core->mainGetLocalOption("relay-fallback-delay").value_or("")));
  auto* box = new QWidget();
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* field = new QLineEdit(box);
  field->setObjectName(QStringLiteral("relayDelayField"));
  field->setFixedWidth(95);
  field->setPlaceholderText(QStringLiteral("2.5"));
  field->setEnabled(!fixed);
  field->setText(qs(*stored));
  auto* apply = new QPushButton(qs(env.tr("Apply")), box);
  apply->setObjectName(QStringLiteral("relayDelayApply"));
  layout->addWidget(field);
  layout->addSpacing(15);
  layout->addWidget(apply);
  auto refresh = [field, apply, stored, fixed] {
    const std::string text = trimmed(field->text().toStdString());
    apply->setVisible(text != *stored);
    apply->setEnabled(!fixed && relay_delay_applicable(text));
  };
  refresh();
  // The filter: a text that does not pass becomes the empty text.
  QObject::connect(field, &QLineEdit::textEdited, field, [field, refresh](const QString& text) {
    if (!relay_delay_accepts(text.toStdString())) field->setText(QString());
    refresh();
  });
  const TabEnv copy = env;
  QObject::connect(apply, &QPushButton::clicked, apply, [copy, field, stored, refresh] {
    const std::string text = trimmed(field->text().toStdString());
    copy.context.spawn([](TabEnv e, std::string value, QPointer<QLineEdit> f, std::shared_ptr<std::string> s,
                          std::function<void()> again) -> runtime::Task<void> {
      bridge::ParlaneImpl* c = e.core();
      if (c == nullptr) co_return;
      auto written = co_await c->mainSetLocalOption("relay-fallback-delay", value);
      if (!written) {
        e.context.debug("relay-fallback-delay not stored: " + written.error().message);
        co_return;
      }
      if (f.isNull()) co_return;
      if (f->text().toStdString() != value) f->setText(qs(value));
      *s = value;
      again();
    }(copy, text, QPointer<QLineEdit>(field), stored, refresh));
  });
  QWidget* row = make_sub_labeled(env.context, "Relay fallback delay in seconds", box, !fixed);
  row->setToolTip(qs(env.tr("relay-fallback-delay-tip")));
  card->add(row);
}

// Shown once the core says it can remove the wallpaper: the option and, while it is on, the test button.
void add_wallpaper(const TabEnv& env, SettingCard* card, RebuildingTab& tab) {
  auto* slot = new QWidget();
  slot->setObjectName(QStringLiteral("wallpaperSlot"));
  auto* layout = new QVBoxLayout(slot);
  layout->setContentsMargins(0, 0, 0, 0);
  card->add(slot);
  env.context.spawn([](TabEnv e, QPointer<QWidget> target, QPointer<RebuildingTab> t) -> runtime::Task<void> {
    bridge::ParlaneImpl* core = e.core();
    if (core == nullptr) co_return;
    auto asking = core->mainSupportRemoveWallpaper();
    auto supported = co_await std::move(asking);
    if (target.isNull() || t.isNull() || !supported || !*supported) co_return;
    auto* row = new QWidget(target.data());
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    OptionCheckBoxSpec spec;
    spec.label = "Remove wallpaper during incoming sessions";
    spec.key = "allow-remove-wallpaper";
    RebuildingTab* rebuilt = t.data();
    spec.update = [rebuilt](bool) { rebuilt->rebuildSoon(); };
    line->addWidget(new OptionCheckBox(e.context, std::move(spec), row), 1);
    if (e.context.common != nullptr && e.context.common->mainGetBoolOptionSync("allow-remove-wallpaper").value_or(false)) {
      const TabEnv inner = e;
      line->addWidget(new CountDownButton(e.context, "Test", [inner] {
        bridge::ParlaneImpl* c = inner.core();
        if (c == nullptr) return;
        inner.context.spawn([](bridge::ParlaneImpl* wc) -> runtime::Task<void> {
          auto testing = wc->mainTestWallpaper(5);
          (void)co_await std::move(testing);
        }(c));
      }, 5, row));
    }
    target->layout()->addWidget(row);
  }(env, QPointer<QWidget>(slot), QPointer<RebuildingTab>(&tab)));
}

// The Wayland card: only while the core keeps a screen-capture permission token; its button clears it.
void add_wayland(const TabEnv& env, QVBoxLayout* column) {
  auto* slot = new QWidget();
  slot->setObjectName(QStringLiteral("waylandSlot"));
  auto* layout = new QVBoxLayout(slot);
  layout->setContentsMargins(0, 0, 0, 0);
  column->addWidget(slot);
  env.context.spawn([](TabEnv e, QPointer<QWidget> target) -> runtime::Task<void> {
    bridge::ParlaneImpl* core = e.core();
    if (core == nullptr) co_return;
    auto asking = core->mainHandleWaylandScreencastRestoreToken("get");
    auto token = co_await std::move(asking);
    if (target.isNull() || !token || token->empty()) co_return;
    auto* card = new SettingCard(e.context, "Wayland", target.data());
    card->setObjectName(QStringLiteral("waylandCard"));
    const TabEnv inner = e;
    QPointer<QWidget> slot_ref = target;
    QWidget* button = make_setting_button(e.context, "Clear Wayland screen selection", [inner, slot_ref] {
      if (inner.deps->env == nullptr || inner.deps->dialogs == nullptr) return;
      common::DialogEnvironment* denv = inner.deps->env;
      common::OverlayDialogManager* dialogs = inner.deps->dialogs;
      common::msgBoxCommon(*denv, *dialogs, denv->tr("Confirmation"),
                           common::text(denv->tr("confirm_clear_Wayland_screen_selection_tip")),
                           [inner, slot_ref, denv, dialogs](std::function<void()>) {
        auto cancel = [dialogs] { dialogs->dismissAll(); };
        auto ok = [inner, slot_ref, denv, dialogs] {
          inner.context.spawn([](TabEnv ce, QPointer<QWidget> s, common::DialogEnvironment* de,
                                 common::OverlayDialogManager* dm) -> runtime::Task<void> {
            bridge::ParlaneImpl* c = ce.core();
            if (c == nullptr) co_return;
            auto clearing = c->mainHandleWaylandScreencastRestoreToken("clear");
            auto answer = co_await std::move(clearing);
            dm->dismissAll();
            const std::string problem = answer ? *answer : answer.error().message;
            if (!problem.empty()) {
              common::msgBox(*de, "", "custom-nocancel", "Error", problem, "", *dm);
              co_return;
            }
            // Gone: the card goes with its token.
            if (!s.isNull()) {
              for (QWidget* child : s->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) child->deleteLater();
            }
          }(inner, slot_ref, denv, dialogs));
        };
        return common::Nodes{common::dialogButton(*denv, "OK", ok), common::dialogButton(*denv, "Cancel", cancel, {}, true)};
      });
    });
    button->setToolTip(QString::fromStdString(e.tr("clear_Wayland_screen_selection_tip")));
    card->add(button);
    target->layout()->addWidget(card);
  }(env, QPointer<QWidget>(slot)));
}

void add_other(const TabEnv& env, QVBoxLayout* column, const Modes& modes, RebuildingTab& tab) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr || env.context.common == nullptr) return;
  auto* card = new SettingCard(env.context, "Other");
  add_rows(env, card, modes, std::begin(kOtherHead), std::end(kOtherHead), tab);
  if (!modes.outgoing_only) add_wallpaper(env, card, tab);
  add_rows(env, card, modes, std::begin(kOtherAfterWallpaper), std::end(kOtherAfterWallpaper), tab);
  if (!modes.incoming_only) {
    OptionCheckBoxSpec spec;
    spec.label = "Use texture rendering";
    spec.key = "use-texture-render";
    spec.isServer = false;
    spec.tip = "texture_render_tip";
    const TabEnv copy = env;
    spec.optGetter = [copy](const std::string&) {
      bridge::ParlaneImpl* c = copy.core();
      return c != nullptr && c->mainGetUseTextureRender().value_or(false);
    };
    spec.optSetter = [copy](std::string key, bool on) -> runtime::Task<bridge::CoreResult<void>> {
      bridge::ParlaneImpl* c = copy.core();
      if (c == nullptr) co_return velmora::err(bridge::CoreCallError{"UNBOUND", "no core", {}});
      auto set = c->mainSetLocalOption(key, on ? "Y" : "N");
      co_return co_await std::move(set);
    };
    card->add(new OptionCheckBox(env.context, std::move(spec)));
  }
  if (!modes.custom_client) {
    OptionCheckBoxSpec spec;
    spec.label = "Check for software update on startup";
    spec.key = "enable-check-update";
    spec.isServer = false;
    card->add(new OptionCheckBox(env.context, std::move(spec)));
    if (core->mainIsInstalled().value_or(false) && core->mainIsInstalledDaemon(false).value_or(false)) {
      OptionCheckBoxSpec update;
      update.label = "Auto update";
      update.key = "allow-auto-update";
      card->add(new OptionCheckBox(env.context, std::move(update)));
    }
  }
  add_rows(env, card, modes, std::begin(kOtherPunch), std::end(kOtherPunch), tab);
  if (!modes.incoming_only) add_webrtc(env, card, tab);
  add_rows(env, card, modes, std::begin(kOtherTail), std::end(kOtherTail), tab);
  {
    OptionCheckBoxSpec spec;
    spec.label = "Show monitor switch button on the main toolbar";
    spec.key = "allow-monitor-switch-main-toolbar";
    spec.isServer = false;
    spec.update = [&tab](bool) { tab.rebuildSoon(); };
    card->add(new OptionCheckBox(env.context, std::move(spec)));
    if (env.context.common->mainGetLocalBoolOptionSync("allow-monitor-switch-main-toolbar").value_or(false)) {
      OptionCheckBoxSpec min;
      min.label = "Show on the minimized toolbar";
      min.key = "allow-monitor-switch-min-toolbar";
      min.isServer = false;
      auto* row = new OptionCheckBox(env.context, std::move(min));
      row->setContentsMargins(30, 0, 0, 0);
      card->add(row);
    }
  }
  column->addWidget(card);
}

}  // namespace

namespace {

// The text scale: the application font against the theme's body text (14 px), never below 1.
double text_scale() {
  const int pixels = QFontInfo(QApplication::font()).pixelSize();
  return std::max(1.0, pixels / 14.0);
}

// The three cards of "连接与运行": one row with equal widths from 660 × text scale, else stacked; 12 apart.
class ResponsiveCards final : public QWidget {
 public:
  explicit ResponsiveCards(QWidget* parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("velmoraGeneralCards"));
    layout_ = new QBoxLayout(QBoxLayout::TopToBottom, this);
    layout_->setContentsMargins(16, 8, 16, 8);
    layout_->setSpacing(12);
  }
  void add(QWidget* card) { layout_->addWidget(card, 1, Qt::AlignTop); }

  bool inRow() const { return layout_->direction() == QBoxLayout::LeftToRight; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    const bool row = widgets::general_cards_in_row(width() - 32, text_scale());
    layout_->setDirection(row ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    QWidget::resizeEvent(event);
  }

 private:
  QBoxLayout* layout_ = nullptr;
};

}  // namespace

common::ThemeData product_theme_of(const TabEnv& env) {
  if (env.deps->product_theme) return *env.deps->product_theme;
  return widgets::VelmoraTheme::of(widgets::ThemeContext{common::MyTheme::lightTheme()});
}

namespace {

runtime::Task<std::optional<bool>> write_display_wakelock(TabEnv env, bool on) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr || env.context.common == nullptr) co_return std::nullopt;
  auto stored = co_await env.context.common->mainSetBoolOption("allow-display-wakelock", on);
  if (!stored) co_return std::nullopt;
  auto asked = core->mainGetCommon("allow-display-wakelock");
  auto answer = co_await std::move(asked);
  if (!answer) co_return std::nullopt;
  co_return display_wakelock_answer(*answer);
}

// The product's hardware codec: the codec's option row drawn as an action card (its action title); a press stores
// the opposite of what it shows and the card shows what was stored; turning it on has the codecs checked.
void add_product_hwcodec(const TabEnv& env, ResponsiveCards* cards) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr || env.context.common == nullptr) return;
  if (!core->mainHasHwcodec().value_or(false) && !core->mainHasVram().value_or(false)) return;
  OptionCheckBoxSpec spec;
  spec.label = "Enable hardware codec";
  spec.key = "enable-hwcodec";
  spec.actionTitle = "硬件编解码";
  const TabEnv copy = env;
  spec.update = [copy](bool on) {
    bridge::ParlaneImpl* c = copy.core();
    if (!on || c == nullptr) return;
    copy.context.spawn([](bridge::ParlaneImpl* hw) -> runtime::Task<void> {
      auto checked = hw->mainCheckHwcodec();
      (void)co_await std::move(checked);
    }(c));
  };
  auto* row = new OptionCheckBox(env.context, std::move(spec));
  if (row->actionCard() != nullptr) row->actionCard()->setObjectName(QStringLiteral("velmoraHwcodecCard"));
  cards->add(row);
}

// The product's background service: an action card, on while the service runs; a press starts or stops it (an
// installed service only after the administrator check), then the tab shows what was stored.
void add_product_service(const TabEnv& env, ResponsiveCards* cards, const Modes& modes, RebuildingTab& tab) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr || modes.outgoing_only) return;
  const bool stopped = core->mainGetOptionSync("stop-service").value_or("") == "Y";
  if (core->mainGetBuildinOption("hide-stop-service").value_or("") == "Y" && !stopped) return;
  widgets::ActionCardSpec spec;
  spec.title = widgets::velmora_setting_label("Service");
  spec.on = !stopped;
  const TabEnv copy = env;
  QPointer<RebuildingTab> shown(&tab);
  spec.action = [copy, stopped, shown]() -> runtime::Task<void> {
    bridge::ParlaneImpl* c = copy.core();
    if (c == nullptr || copy.context.common == nullptr) co_return;
    if (c->mainIsInstalled().value_or(false)) {
      auto asking = copy.context.common->callMainCheckSuperUserPermission();
      auto allowed = co_await std::move(asking);
      if (!allowed || !*allowed) co_return;
    }
    auto storing = c->mainSetOption("stop-service", stopped ? "" : "Y");
    auto stored = co_await std::move(storing);
    if (!stored) copy.context.debug("stop-service not stored: " + stored.error().message);
    if (!shown.isNull()) shown->rebuildSoon();
  };
  auto* card = new widgets::VelmoraSettingActionCard(product_theme_of(env), std::move(spec));
  card->setObjectName(QStringLiteral("velmoraServiceCard"));
  cards->add(card);
}

// The product's "连接与运行" collection: start at login, hardware codec and service, then the display-sleep row.
void add_product_connection(const TabEnv& env, QVBoxLayout* column, const Modes& modes, RebuildingTab& tab) {
  const common::ThemeData theme = product_theme_of(env);
  auto* collection = new QWidget();
  collection->setObjectName(QStringLiteral("velmoraCollection_connection"));
  auto* inner = new QVBoxLayout(collection);
  inner->setContentsMargins(0, 0, 0, 12);
  auto* title = new QLabel(QStringLiteral("连接与运行"), collection);
  title->setTextFormat(Qt::PlainText);
  QFont font = title->font();
  font.setPixelSize(17);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  title->setContentsMargins(40, 0, 0, 6);
  inner->addWidget(title);
  auto* cards = new ResponsiveCards(collection);
  runtime::Scheduler* scheduler = env.context.scheduler;
  if (scheduler != nullptr) cards->add(new VelmoraStartupCard(theme, env.deps->host, *scheduler, cards));
  add_product_hwcodec(env, cards);
  add_product_service(env, cards, modes, tab);
  inner->addWidget(cards);

  VelmoraDisplaySleepToggle::Deps sleep;
  common::CommonHelpers* common = env.context.common;
  sleep.read = [common] { return common != nullptr && common->mainGetBoolOptionSync("allow-display-wakelock").value_or(false); };
  const TabEnv copy = env;
  sleep.write = [copy](bool on) { return write_display_wakelock(copy, on); };
  sleep.changed = env.deps->display_preference_changed;
  sleep.fixed = common != nullptr && common->isOptionFixed("allow-display-wakelock").value_or(false);
  inner->addWidget(new VelmoraDisplaySleepToggle(theme, std::move(sleep), collection));
  column->addWidget(collection);
}

}  // namespace

RebuildingTab* make_general_tab(const TabEnv& env) {
  const TabEnv copy = env;
  return new RebuildingTab("generalTab", [copy](RebuildingTab& tab, QWidget* content) {
    auto* column = new QVBoxLayout(content);
    // Cards stand 15 from the left and 15 apart.
    column->setContentsMargins(15, 15, 15, 0);
    column->setSpacing(15);
    Modes modes;
    if (bridge::ParlaneImpl* core = copy.core()) {
      modes.incoming_only = core->isIncomingOnly().value_or(false);
      modes.outgoing_only = core->isOutgoingOnly().value_or(false);
    }
    if (copy.context.common != nullptr) modes.custom_client = copy.context.common->isCustomClient();
    if (copy.context.common != nullptr && copy.context.common->isProduct()) {
      // The product's reduced set: no recording, no "Other" card.
      add_product_theme(copy, column, tab);
      add_product_language(copy, column, modes, tab);
      add_product_connection(copy, column, modes, tab);
      add_wayland(copy, column);
      finish_column(content);
      return;
    }
    add_service(copy, column, modes, tab);
    add_theme(copy, column, tab);
    add_language(copy, column, modes, tab);
    add_hwcodec(copy, column);
    add_record(copy, column, modes);
    add_wayland(copy, column);
    add_other(copy, column, modes, tab);
    finish_column(content);
  });
}

}  // namespace velmora::ui::desktop::pages

// The Account tab (the signed-in account and the sign-in or sign-out button) and the About tab (version, build
// date, fingerprint and ID of this computer, the two links and the licence notice).
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "settings_tab_pages.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/desktop/pages/velmora_about.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::desktop::pages {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The project's pages the About tab links to.
constexpr const char* kPrivacyUrl = "https://velmora.example/privacy";
constexpr const char* kWebsiteUrl = "https://velmora.example/";

bool blank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

QWidget* account_box(const TabEnv& env, const nlohmann::json& user) {
  auto text_of = [&user](const char* key) {
    auto it = user.is_object() ? user.find(key) : user.end();
    return it != user.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string name = text_of("name");
  auto* box = new QWidget();
  box->setObjectName(QStringLiteral("accountBox"));
  box->setAttribute(Qt::WA_StyledBackground, true);
  box->setStyleSheet(QStringLiteral("#accountBox{border-radius:10px;background:rgba(127,127,127,0.12);}"));
  box->setMaximumWidth(420);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  const std::string avatar = text_of("avatar");
  const std::string address = env.deps->resolve_avatar ? env.deps->resolve_avatar(avatar).value_or(avatar) : avatar;
  // No picture can be made: nothing in its place.
  if (QWidget* picture = common::views::make_avatar_view(address, 44, std::nullopt, nullptr, box)) {
    picture->setObjectName(QStringLiteral("accountAvatar"));
    row->addWidget(picture);
  }
  auto* names = new QVBoxLayout();
  names->setSpacing(2);
  const std::string display = text_of("display_name");
  auto* shown = new QLabel(qs(blank(display) ? name : display), box);
  shown->setTextFormat(Qt::PlainText);
  QFont big = shown->font();
  big.setPixelSize(16);
  big.setWeight(QFont::DemiBold);
  shown->setFont(big);
  names->addWidget(shown);
  auto* handle = new QLabel(QStringLiteral("@") + qs(name), box);
  handle->setTextFormat(Qt::PlainText);
  handle->setObjectName(QStringLiteral("accountHandle"));
  names->addWidget(handle);
  row->addLayout(names, 1);
  return box;
}

QLabel* selectable_line(const TabEnv& env, const std::string& label, const std::string& value) {
  auto* line = new QLabel(qs(env.tr(label) + ": " + value));
  line->setTextFormat(Qt::PlainText);
  line->setTextInteractionFlags(Qt::TextSelectableByMouse);
  line->setContentsMargins(15, 4, 0, 4);
  return line;
}

}  // namespace

RebuildingTab* make_account_tab(const TabEnv& env) {
  const TabEnv copy = env;
  return new RebuildingTab("accountTab", [copy](RebuildingTab&, QWidget* content) {
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(15, 15, 15, 0);
    column->setSpacing(15);
    auto* card = new SettingCard(copy.context, "Account");
    const nlohmann::json user = nlohmann::json::parse(copy.deps->user_info ? copy.deps->user_info() : std::string(),
                                                      nullptr, /*allow_exceptions=*/false);
    const std::string name = user.is_object() && user.value("name", nlohmann::json()).is_string()
                                 ? user["name"].get<std::string>()
                                 : std::string();
    if (!blank(name)) {
      const std::string display = user.value("display_name", nlohmann::json()).is_string()
                                      ? user["display_name"].get<std::string>()
                                      : std::string();
      const std::string label = blank(display) ? name : display + " (@" + name + ")";
      card->add(make_setting_button(copy.context, copy.tr("Logout") + " (" + label + ")", copy.deps->logout,
                                    static_cast<bool>(copy.deps->logout)));
      QWidget* box = account_box(copy, user);
      box->setContentsMargins(18, 0, 0, 16);
      card->add(box);
    } else {
      card->add(make_setting_button(copy.context, "Login", copy.deps->login, static_cast<bool>(copy.deps->login)));
    }
    column->addWidget(card);
    finish_column(content);
  });
}

RebuildingTab* make_about_tab(const TabEnv& env) {
  const TabEnv copy = env;
  return new RebuildingTab("aboutTab", [copy](RebuildingTab&, QWidget* content) {
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(15, 15, 15, 0);
    column->setSpacing(15);
    if (copy.context.common != nullptr && copy.context.common->isProduct()) {
      // The product shows its own about page in place of the standard card.
      VelmoraAbout::Deps about;
      about.theme = copy.deps->product_theme
                        ? *copy.deps->product_theme
                        : widgets::VelmoraTheme::of(widgets::ThemeContext{common::MyTheme::lightTheme()});
      about.package_info = [] { return std::optional<VelmoraPackageInfo>(velmora_build_package_info()); };
      column->addWidget(new VelmoraAbout(std::move(about), content), 1);
      return;
    }
    copy.context.spawn([](TabEnv e, QPointer<QWidget> target) -> runtime::Task<void> {
      bridge::ParlaneImpl* core = e.core();
      if (core == nullptr) co_return;
      // One after the other; the tab stays empty until all five are known, and after a failure.
      auto license_call = core->mainGetLicense();
      auto license = co_await std::move(license_call);
      auto version_call = core->mainGetVersion();
      auto version = co_await std::move(version_call);
      auto date_call = core->mainGetBuildDate();
      auto date = co_await std::move(date_call);
      auto fingerprint_call = core->mainGetFingerprint();
      auto fingerprint = co_await std::move(fingerprint_call);
      auto id_call = core->mainGetMyId();
      auto id = co_await std::move(id_call);
      if (!license || !version || !date || !fingerprint || !id) {
        e.context.debug("about: a value did not come from the core");
        co_return;
      }
      if (target.isNull()) co_return;
      auto* card = new SettingCard(e.context, "About Parlane");
      card->setObjectName(QStringLiteral("aboutCard"));
      card->add(selectable_line(e, "Version", *version));
      card->add(selectable_line(e, "Build Date", *date));
      card->add(selectable_line(e, "Fingerprint", *fingerprint));
      card->add(selectable_line(e, "ID", *id));
      for (const auto& [label, url] : {std::pair<const char*, const char*>{"Privacy Statement", kPrivacyUrl},
                                       std::pair<const char*, const char*>{"Website", kWebsiteUrl}}) {
        auto* link = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>")
                                    .arg(QString::fromLatin1(url), qs(e.tr(label)).toHtmlEscaped()));
        link->setObjectName(QStringLiteral("aboutLink"));
        link->setTextFormat(Qt::RichText);
        link->setContentsMargins(15, 4, 0, 4);
        auto open = e.deps->open_url;
        QObject::connect(link, &QLabel::linkActivated, link, [open](const QString& address) {
          if (open) open(address.toStdString());
        });
        card->add(link);
      }
      if (!license->empty()) {
        auto* notice = new QLabel(qs(*license));
        notice->setObjectName(QStringLiteral("aboutLicense"));
        notice->setTextFormat(Qt::PlainText);
        notice->setWordWrap(true);
        notice->setContentsMargins(15, 8, 0, 8);
        card->add(notice);
      }
      auto* rows = static_cast<QVBoxLayout*>(target->layout());
      rows->insertWidget(0, card);
    }(copy, QPointer<QWidget>(content)));
    finish_column(content);
  });
}

}  // namespace velmora::ui::desktop::pages

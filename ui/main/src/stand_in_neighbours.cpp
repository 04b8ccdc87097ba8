#include "velmora/ui/main/stand_in_neighbours.hpp"


#include "velmora/ui/desktop/pages/computer_overview.hpp"
#include "velmora/ui/desktop/pages/group_page.hpp"
#include "velmora/ui/desktop/pages/help_cards.hpp"
#include "velmora/ui/desktop/pages/install_page.hpp"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QLabel>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

#include "velmora/platform/ui_engine/multi_window.hpp"
#include "velmora/platform/ui_engine/window_manager.hpp"
#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/small_control_views.hpp"
#include "velmora/ui/common/views/small_views.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"

namespace velmora::ui::main {

namespace ui_engine = velmora::platform::ui_engine;

namespace {

// The maker's home page, which the powered-by line opens.
constexpr const char* kHomePage = "https://velmora.example";

// A line one pixel thick between two parts of a page.
QFrame* make_divider(Qt::Orientation orientation, const char* name, QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setObjectName(QString::fromLatin1(name));
  line->setFrameShape(orientation == Qt::Vertical ? QFrame::VLine : QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setLineWidth(1);
  return line;
}

}  // namespace

QWidget* make_placeholder_page(const std::string& screen_name) {
  auto* page = new QWidget();
  page->setObjectName(QString::fromStdString(screen_name));
  auto* layout = new QVBoxLayout(page);
  auto* label = new QLabel(QString::fromStdString(screen_name), page);
  label->setAlignment(Qt::AlignCenter);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 1.6);
  label->setFont(font);
  layout->addWidget(label);
  return page;
}

QWidget* make_stand_in_home_page(HomePaneParts parts) {
  auto* page = new QWidget();
  page->setObjectName(QStringLiteral("DesktopHomePage"));
  auto* row = new QHBoxLayout(page);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* left = new QWidget(page);
  left->setObjectName(QStringLiteral("leftPane"));
  left->setFixedWidth(200);
  auto* column = new QVBoxLayout(left);
  column->setContentsMargins(10, 10, 10, 10);
  for (QWidget* part : {parts.warning, parts.logo, parts.boards, parts.cards}) {
    if (part == nullptr) continue;
    part->setParent(left);
    column->addWidget(part);
  }
  column->addStretch(1);
  if (parts.powered != nullptr) {
    parts.powered->setParent(left);
    column->addWidget(parts.powered, 0, Qt::AlignHCenter);
  }
  row->addWidget(left);
  row->addWidget(make_divider(Qt::Vertical, "paneDivider", page));
  auto* rest = new QWidget(page);
  rest->setObjectName(QStringLiteral("rightPane"));
  auto* right = new QVBoxLayout(rest);
  if (parts.connection != nullptr) {
    parts.connection->setParent(rest);
    right->addWidget(parts.connection);
  }
  // The peer tabs under a divider; the status strip, when there is one, under another.
  right->addWidget(make_divider(Qt::Horizontal, "peersDivider", rest));
  if (parts.peers != nullptr) {
    parts.peers->setParent(rest);
    right->addWidget(parts.peers, 1);
  } else {
    right->addStretch(1);
  }
  if (parts.status != nullptr) {
    right->addWidget(make_divider(Qt::Horizontal, "statusDivider", rest));
    parts.status->setParent(rest);
    right->addWidget(parts.status);
  }
  row->addWidget(rest, 1);
  return page;
}

QWidget* make_product_placeholder_page(const std::string& screen_name, const common::ThemeData& upstream,
                                       std::function<void()> checkForUpdates,
                                       std::function<QWidget*(const common::ThemeData&)> body) {
  namespace kit = desktop::widgets;
  const common::ThemeData theme = kit::VelmoraTheme::of(kit::ThemeContext{upstream});
  auto* page = new QWidget();
  page->setObjectName(QString::fromStdString(screen_name));
  auto* row = new QHBoxLayout(page);
  row->setContentsMargins(0, 24, 0, 0);
  row->setSpacing(0);
  auto* sidebar = new QWidget(page);
  sidebar->setObjectName(QStringLiteral("sidebar"));
  sidebar->setFixedWidth(220);
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(0, 0, 0, 0);
  side->addWidget(new kit::VelmoraBrandLockup(theme, "", false, std::move(checkForUpdates), sidebar));
  side->addStretch(1);
  row->addWidget(sidebar);
  auto* main = new QVBoxLayout();
  main->setContentsMargins(24, 0, 24, 24);
  main->setSpacing(12);
  main->addWidget(kit::make_page_heading(theme, screen_name, "", {}, 0, page));
  if (QWidget* content = body ? body(theme) : nullptr) {
    content->setParent(page);
    main->addWidget(content);
  } else {
    // The heading names the screen; the card says what is true of it.
    QWidget* section = kit::make_section_heading(theme, "Not built yet", "window", std::nullopt, std::nullopt);
    main->addWidget(new kit::VelmoraPanel(theme, section, 24, page));
  }
  main->addStretch(1);
  row->addLayout(main, 1);
  return page;
}

runtime::Task<bool> StandInNeighbours::restoreWindowPosition(WindowType type, std::optional<std::int64_t> windowId,
                                                             std::optional<std::string> peerId,
                                                             std::optional<std::int64_t> display) {
  restores.push_back(Restore{type, windowId, std::move(peerId), display});
  co_return false;  // no saved position
}

std::string StandInNeighbours::getWindowName(std::optional<WindowType> overrideType) {
  const std::optional<WindowType> kind = overrideType ? overrideType : access_.current_window_type();
  const std::string name = access_.app_name();
  if (!kind) return name;
  switch (*kind) {
    case WindowType::FileTransfer: return "File Transfer - " + name;
    case WindowType::ViewCamera: return "View Camera - " + name;
    case WindowType::PortForward: return "Port Forward - " + name;
    case WindowType::RemoteDesktop: return "Remote Desktop - " + name;
    default: return name;
  }
}

runtime::Task<void> StandInNeighbours::windowOnTop(std::optional<std::int64_t> windowId) {
  if (!windowId) {
    if (ui_engine::WindowManagerPlugin* manager = access_.window_manager()) {
      if (manager->is_minimized()) manager->restore();
      manager->show();
      manager->focus();
    }
    co_await registerActiveWindow(0);
    co_return;
  }
  ui_engine::MultiWindow* multi = access_.multi_window();
  if (multi == nullptr) co_return;
  if (auto controller = multi->controller(*windowId)) {
    controller->focus();
    controller->show();
  }
}

void StandInNeighbours::draggablePositionsLoad() {
  ++draggable_loads;
  if (!positions_) {
    runtime::Scheduler* scheduler = access_.scheduler ? access_.scheduler() : nullptr;
    if (scheduler == nullptr) return;
    auto impl = access_.impl;
    positions_ = std::make_unique<desktop::widgets::DraggablePositions>(
        *scheduler,
        [impl](const std::string& key) {
          bridge::ParlaneImpl* core = impl ? impl() : nullptr;
          return core != nullptr ? core->getLocalUiOption(key).value_or(std::string()) : std::string();
        },
        [impl](const std::string& key, const std::string& value) {
          if (bridge::ParlaneImpl* core = impl ? impl() : nullptr) runtime::start_detached(core->setLocalUiOption(key, value));
        });
  }
  positions_->load();
}

const common::ThemeData& StandInNeighbours::product_upstream_theme() const {
  return access_.theme ? access_.theme() : common::MyTheme::lightTheme();
}

QWidget* StandInNeighbours::desktopTabPage() {
  std::string screen = "DesktopHomePage";
  if (access_.app_name() == consts::kProductAppName) {
    bridge::ParlaneImpl* impl = access_.impl();
    const bool installed = impl != nullptr && impl->mainIsInstalled().value_or(false);
    screen = installed ? "VelmoraHome" : "VelmoraInstaller";
    std::function<QWidget*(const common::ThemeData&)> body;
    if (installed) {
      // The home's "此电脑" section: this computer's addresses, each copied by its button.
      const std::string record = impl->mainGetCommonSync("velmora-this-computer").value_or(std::string());
      body = [record](const common::ThemeData& theme) -> QWidget* {
        auto notice_host = std::make_shared<QPointer<QWidget>>();
        const common::ThemeData notice_theme = theme;
        QWidget* card = desktop::pages::make_computer_overview(
            theme, desktop::pages::ThisComputer::parse(record), [notice_host, notice_theme](const std::string& address) {
              QGuiApplication::clipboard()->setText(QString::fromStdString(address));
              if (*notice_host) desktop::pages::show_copy_notice((*notice_host)->window(), notice_theme);
            });
        *notice_host = card;
        return card;
      };
    }
    return make_product_placeholder_page(screen, product_upstream_theme(), access_.check_for_updates, std::move(body));
  }
  desktop::pages::HelpCardsView::Deps cards;
  cards.updateUrl = &update_address;
  auto impl = access_.impl;
  auto app_name = access_.app_name;
  cards.facts = [impl, app_name] {
    desktop::pages::UpdateCardFacts facts;
    if (bridge::ParlaneImpl* core = impl ? impl() : nullptr) {
      facts.customClient = core->isCustomClient().value_or(false);
      facts.uriPrefix = core->mainUriPrefixSync().value_or(std::string());
      facts.installed = core->mainIsInstalled().value_or(false);
      facts.newVersion = core->mainGetNewVersion().value_or(std::string());
    }
    facts.appName = app_name ? app_name() : std::string();
    return facts;
  };
  cards.actions.handleUpdate = access_.handle_update;
  cards.actions.openUrl = access_.open_url;
  cards.translate = access_.translate;
  cards.hideHelpCards = [impl] {
    bridge::ParlaneImpl* core = impl ? impl() : nullptr;
    return core != nullptr && core->mainGetBuildinOption("hide-help-cards").value_or(std::string()) == "Y";
  };
  HomePaneParts parts;
  bridge::ParlaneImpl* core = impl ? impl() : nullptr;
  // A custom client's logo, when its build brings one for the window's brightness.
  auto* logo = new common::views::CustomLogo([](const std::string& path) { return common::load_asset(path); });
  logo->setDark(access_.theme && access_.theme().colorScheme.brightness == common::Brightness::dark);
  parts.logo = logo;
  auto* warning = new common::views::PresetPasswordWarning(core, access_.translate);
  warning->start();
  parts.warning = warning;
  parts.boards = idPasswordBoards ? idPasswordBoards() : nullptr;
  parts.connection = remoteIdBox ? remoteIdBox() : nullptr;
  parts.status = onlineStatus ? onlineStatus() : nullptr;
  parts.cards = new desktop::pages::HelpCardsView(std::move(cards));
  const std::string hide_powered =
      core != nullptr ? core->mainGetBuildinOption("hide-powered-by-me").value_or(std::string()) : std::string();
  auto open_url = access_.open_url;
  parts.powered = common::views::make_powered_line(hide_powered, access_.translate, [open_url] {
    if (open_url) open_url(kHomePage);
  });
  desktop::pages::GroupPageDeps group;
  group.theme = access_.theme ? access_.theme() : common::MyTheme::lightTheme();
  group.userName = &user_name;
  group.networkError = &user_network_error;
  group.loading = &group_loading;
  group.loadError = &group_load_error;
  group.listsEmpty = [] { return true; };
  group.lastAnswerHadError = [] { return false; };
  group.login = login;
  group.retry = [this] { userModelRefreshCurrentUser(); };
  group.pull = [this] {
    // GroupModel.pull does nothing without a logged-in user; no user logs in here.
    ++group_pulls;
  };
  group.translate = access_.translate;
  QWidget* group_page = new desktop::pages::GroupPageView(std::move(group));
  parts.peers = peerTabs ? peerTabs(group_page) : group_page;
  return make_stand_in_home_page(parts);
}

QWidget* StandInNeighbours::sessionScreen(WindowType type, const runtime::Value& launchMap) {
  last_launch_map = launchMap;
  const auto kind = sessionWindowKind(type);
  return make_placeholder_page(kind ? std::string(kind->root_screen) : std::string("Unknown"));
}

QWidget* StandInNeighbours::installPage() {
  if (access_.app_name() == consts::kProductAppName) {
    // The install page of the product holds the product's installer, which its own part brings.
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("InstallPage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(make_product_placeholder_page("VelmoraInstaller", product_upstream_theme(), access_.check_for_updates));
    return page;
  }
  auto window_manager = access_.window_manager;
  return desktop::pages::make_install_page(
      access_.impl(),
      [window_manager] {
        if (ui_engine::WindowManagerPlugin* manager = window_manager()) {
          manager->set_prevent_close(false);
          manager->close();
        }
      },
      access_.translate, access_.theme && access_.theme().colorScheme.brightness == common::Brightness::dark);
}

}  // namespace velmora::ui::main

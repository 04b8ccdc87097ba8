// Renders one picture per dialog family, in the light and the dark theme and in the product and the upstream look,
// to PNG files for review:
//   velmora-dialogs-screenshots OUT_DIR
// The dialogs that ask the core run against the stand-in core found beside this program. Runs under a display (the
// screenshots script starts a virtual one).

#include <dlfcn.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/bridge/symbol_lookup.hpp"
#include "velmora/ui/bridge/window_binding.hpp"
#include "velmora/ui/common/assets.hpp"
#include "velmora/ui/common/audit_dialogs.hpp"
#include "velmora/ui/common/views/dialog_view.hpp"
#include "velmora/ui/common/login_dialogs.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/views/qt_theme.hpp"
#include "velmora/ui/common/quality_dialogs.hpp"
#include "velmora/ui/common/security_dialogs.hpp"
#include "velmora/ui/common/server_settings_dialog.hpp"
#include "velmora/ui/common/session_dialogs.hpp"
#include "velmora/ui/common/two_factor_dialogs.hpp"
#include "velmora/ui/common/velmora_pairing.hpp"
#include "velmora/ui/desktop/widgets/floating_views.hpp"
#include "velmora/ui/desktop/widgets/velmora_chat_window.hpp"
#include "velmora/ui/desktop/widgets/update_dialog.hpp"
#include "velmora/ui/desktop/widgets/velmora_asset_icon.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_kit.hpp"
#include "velmora/ui/desktop/widgets/velmora_theme.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/testing_qt/shown_text_log.hpp"

namespace {

using namespace velmora::ui;

// The download dialog's events go nowhere here: the picture shows it as it opens.
class NoEvents final : public desktop::widgets::UpdateEvents {
 public:
  // The handler is dropped, so no progress or error event can reach the dialog and change it
  // before its picture is taken.
  void listen(const std::string&, Handler) override {}
  void unlisten(const std::string&) override {}
};

// The product kit on one page: the sidebar's brand block, a page heading with its actions, and a card holding a
// section heading, a status pill, a copy button and a hover row.
QWidget* kit_page(const common::ThemeData& theme) {
  namespace kit = desktop::widgets;
  // Made without a parent: the caller puts the page into a layout, and the window that layout
  // belongs to then owns it.
  auto* page = new QWidget();
  auto* row = new QHBoxLayout(page);
  // No margin on the left, so the side column sits at the window's edge as a sidebar does.
  row->setContentsMargins(0, 24, 24, 24);
  auto* side = new QVBoxLayout();
  // Two brand blocks, one with a version text and one without it and with the flag set, show both
  // forms on one picture.
  side->addWidget(new kit::VelmoraBrandLockup(theme, "1.4.2-dev", false, {}));
  side->addSpacing(24);
  side->addWidget(new kit::VelmoraBrandLockup(theme, "", true, {}));
  side->addStretch(1);
  row->addLayout(side);
  auto* main = new QVBoxLayout();
  main->addWidget(kit::make_page_heading(theme, "设备", "此账号下的所有电脑",
                                         {new QPushButton(QStringLiteral("添加设备")), new QPushButton(QStringLiteral("刷新"))}));
  auto* inside = new QWidget();
  auto* column = new QVBoxLayout(inside);
  column->addWidget(kit::make_section_heading(theme, "安全", "shield", std::string("谁可以连接到这台电脑")));
  auto* line = new QHBoxLayout();
  line->addWidget(kit::make_status(theme, "在线", true));
  line->addWidget(kit::make_status(theme, "离线", false));
  line->addWidget(kit::make_copy_chip(theme, "复制 ID", {}));
  line->addStretch(1);
  column->addLayout(line);
  column->addWidget(new kit::VelmoraHoverSurface(theme, new QLabel(QStringLiteral("悬停的行")), 6, 0.045, true, 0));
  // The upstream screens' asset pictures in the product look: the four connection states, a folder and a file.
  auto* assets = new QHBoxLayout();
  for (const char* asset : {"assets/truetrue.svg", "assets/truefalse.svg", "assets/falsetrue.svg",
                            "assets/falsefalse.svg", "assets/folder.svg", "assets/file.svg"}) {
    auto* picture = new QLabel();
    picture->setObjectName(QString::fromLatin1(asset));
    // The asset is rendered as a QImage and turned into a pixmap for the label; the theme's
    // primary colour goes in, so light and dark pages may show different colours.
    picture->setPixmap(QPixmap::fromImage(kit::render_asset_icon(
        {.assetName = asset, .width = 24, .height = 24, .product = true, .colour = theme.colorScheme.primary})));
    assets->addWidget(picture);
  }
  assets->addStretch(1);
  column->addLayout(assets);
  main->addWidget(new kit::VelmoraPanel(theme, inside));
  main->addStretch(1);
  // The stretch of 1 gives the main column all the spare width, while the side column keeps the
  // width it asks for.
  row->addLayout(main, 1);
  return page;
}

// Keeps handling events for at least the given time. A plain sleep would stop timers, animations
// and the detached dialog tasks, and the picture would show a half-opened dialog.
void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The name becomes part of the file name and of the error message. open is called once for each
// look and brightness, each time with a fresh environment and manager, so it must not keep either
// of them.
struct Shot {
  const char* name;
  std::function<void(common::DialogEnvironment&, common::OverlayDialogManager&)> open;
};

}  // namespace

// Answers 2 for a wrong call, 1 when the core cannot be loaded or bound or a picture is missing,
// and 0 when every picture was written. A missing picture is reported and the rest are still made.
int main(int argc, char** argv) {
  // Checked before the application is created, so the usage text can be printed without a display.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  QApplication app(argc, argv);
  velmora::testing_qt::log_shown_texts_from_environment();  // the screens' texts, for their key check
  // The core keeps its settings under HOME: the pictures must not touch the user's.
  QTemporaryDir home;
  ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
  // The argument comes in the system's local encoding, so a path with other than ASCII letters
  // survives the conversion.
  const QString out_dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out_dir);
  // A full path beside the program, so the loader's search path cannot bring in another library of
  // the same name.
  const std::string core_path = QCoreApplication::applicationDirPath().toStdString() + "/liblibparlane.so";
  // HOME has to be set before this, since the core may read it as soon as it is loaded.
  // RTLD_GLOBAL makes its symbols visible to lookups over the whole process, and RTLD_NOW lets an
  // unresolved symbol fail here rather than in the middle of a picture. The handle is not kept, as
  // the library stays loaded until the end.
  if (::dlopen(core_path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "cannot load the stand-in core %s: %s\n", core_path.c_str(), ::dlerror());
    return 1;
  }
  // Declared before the binding, the core and every manager that refers to it, so it is destroyed
  // after them.
  runtime::QtScheduler scheduler;
  bridge::WindowBinding binding(scheduler);
  auto created = bridge::ParlaneImpl::create(binding, std::make_shared<bridge::ProcessSymbols>());
  // The result holds either the core or an error, so it must be checked before value() is taken.
  if (!created) {
    std::fprintf(stderr, "cannot bind the core: %s\n", created.error().message.c_str());
    return 1;
  }
  std::unique_ptr<bridge::ParlaneImpl> core = std::move(created).value();
  const std::string session = "3b241101-e2bb-4255-8caf-4136c566a962";

  // Looked up after the core is loaded. The function pointer in it may be null, which is checked
  // before use.
  const velmora::platform::parlane::TestBackdoor backdoor = velmora::platform::parlane::find_test_backdoor();
  NoEvents no_events;
  // The lambdas run later, in the loops below, and capture session, backdoor and no_events by
  // reference; these live in main and outlast them.
  const Shot shots[] = {
      {"update-download", [&](auto& env, auto& m) {
         // The stand-in core downloads nothing: its answer for the release's file is scripted once.
         if (backdoor.parlane_test_script != nullptr) {
           // Set before handleUpdate asks for it, and set again on each opening, as the answer is
           // given for one time and the dialog is opened four times.
           backdoor.parlane_test_script("main_get_common_sync", R"({"result":"app-1.4.2.dmg","times":1})");
         }
         desktop::widgets::UpdateDialogContext c;
         c.env = &env;
         c.dialogs = &m;
         // Sharing from an empty pointer gives one that points at no_events without owning it, so
         // nothing tries to delete the local object. It must therefore outlive the dialog, which
         // it does as a variable of main.
         c.events = std::shared_ptr<desktop::widgets::UpdateEvents>(std::shared_ptr<void>(), &no_events);
         c.sessionId = session;
         c.appName = "Velmora";
         // Names under .invalid are reserved and do not resolve, so no real server can be reached
         // through them.
         desktop::widgets::handleUpdate(c, "https://example.invalid/releases/tag/1.4.2");
       }},
      {"msgbox-error", [&](auto& env, auto& m) {
         common::msgBox(env, session, "error", "Connection Error", "Failed to connect: Connection refused", "", m,
                        {.reconnect = [](common::OverlayDialogManager&, const std::string&, bool) {}, .reconnectTimeout = 5});
       }},
      {"msgbox-info-link", [&](auto& env, auto& m) {
         // A link within the text, with a full stop directly after it, and a separate link
         // argument: the picture shows how both are drawn.
         common::msgBox(env, session, "info", "Update", "See https://example.invalid/notes. for the changes", "https://example.invalid", m);
       }},
      {"loading", [&](auto& env, auto& m) { m.showLoading("Connecting...", {}, env.isProduct(), env.translate); }},
      {"login-password", [&](auto& env, auto& m) {
         // The dialog function returns a task that waits for the user's answer. Started detached,
         // it leaves main free to go on and take the picture.
         runtime::start_detached(common::enterUserLoginAndPasswordDialog(env, session, m));
       }},
      {"login-2fa", [&](auto& env, auto& m) { runtime::start_detached(common::enter2FaDialog(env, session, m)); }},
      {"system-login", [&](auto& env, auto& m) {
         // The message is a fixed prefix followed by JSON; the raw literal keeps the quotes
         // readable. This one asks for the password of a given account.
         runtime::start_detached(common::enterVelmoraLoginDialog(
             env, session, m,
             R"(Velmora system login v2:{"mode":"password","device":{"nonce":"NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN","account":"alice","identity":"S-1-5-21-7"}})",
             "vlr-1"));
       }},
      {"system-login-select", [&](auto& env, auto& m) {
         // The same prefix with mode "select": it offers two accounts and also carries a failed
         // attempt with its reason, so the picture includes the error text.
         runtime::start_detached(common::enterVelmoraLoginDialog(
             env, session, m,
             R"(Velmora system login v2:{"mode":"select","choices":[{"id":"u1","label":"Alice"},{"id":"u2","label":"Bob"}],"failed":true,"reason":"密码不正确"})",
             "vlr-1"));
       }},
      {"system-login-legacy", [&](auto& env, auto& m) {
         // The text has neither the v2 mark nor a JSON body, so this goes down another path than
         // the two before.
         runtime::start_detached(common::enterVelmoraLoginDialog(env, session, m, "Velmora system login required", "10.0.0.2"));
       }},
      {"system-login-unavailable", [&](auto& env, auto& m) {
         runtime::start_detached(common::enterVelmoraLoginDialog(env, session, m, "garbled", "10.0.0.2"));
       }},
      {"velmora-pairing", [&](auto& env, auto& m) {
         // The loopback address keeps the pairing attempt on this machine.
         runtime::start_detached(common::showVelmoraPairingFlow(env, m, "127.0.0.1"));
       }},
      {"velmora-incoming-pair", [&](auto& env, auto& m) {
         runtime::start_detached(common::showVelmoraIncomingPair(
             env, m, R"({"id":"in-1","kind":"pair","address":"10.0.0.7","code":"123 456","remaining":88})", {}));
       }},
      {"velmora-incoming-reapproval", [&](auto& env, auto& m) {
         // Unlike the pair request above, this one has no code and is marked legacy, so the dialog
         // has to do without a code to show.
         runtime::start_detached(common::showVelmoraIncomingPair(
             env, m, R"({"id":"in-2","kind":"controller-reapproval","address":"10.0.0.7","remaining":60,"legacy":true})", {}));
       }},
      {"velmora-connection-check", [&](auto&, auto& m) {
         runtime::start_detached(common::showVelmoraConnectionCheck(m, "已有连接窗口暂时未响应，请稍后再试。"));
       }},
      {"elevation", [&](auto& env, auto& m) { common::showRequestElevationDialog(env, session, m); }},
      {"os-password", [&](auto& env, auto& m) {
         runtime::start_detached(common::showSetOSPassword(env, session, true, m, std::string(), [] {}));
       }},
      {"audit-note", [&](auto& env, auto& m) { common::showAuditDialog(env, common::AuditSession{session, &m, {}}); }},
      {"trackpad", [&](auto& env, auto& m) {
         common::QualitySession q;
         q.sessionId = session;
         q.dialogManager = &m;
         common::trackpadSpeedDialog(env, q);
       }},
      {"server-settings", [&](auto& env, auto& m) {
         // Two of the four settings are filled and two empty, so one picture shows both kinds of
         // field.
         common::showServerSettingsWithValue(env, {}, common::ServerConfig{"id.example.invalid", "", "https://api.example.invalid", ""}, m);
       }},
      {"change-id", [&](auto& env, auto& m) { common::changeIdDialog(env, m); }},
      {"unlock-pin", [&](auto& env, auto& m) { common::changeUnlockPinDialog(env, m, "", [] {}); }},
      {"ip-whitelist", [&](auto& env, auto& m) { runtime::start_detached(common::changeWhiteList(env, m, [] {})); }},
      {"two-factor", [&](auto& env, auto& m) { runtime::start_detached(common::change2fa(env, m, [] {})); }},
      {"trusted-devices", [&](auto& env, auto& m) {
         // The clock is fixed at zero, so anything the dialog reckons from it is the same on each
         // run.
         runtime::start_detached(common::manageTrustedDeviceDialog(env, m, [] { return std::int64_t{0}; }));
       }},
  };

  bool ok = true;
  // Each shot is taken once per look and brightness: 24 shots in 2 * 2 passes make 96 dialog
  // pictures.
  for (bool product : {true, false}) {
    for (bool dark : {false, true}) {
      const common::ThemeData& upstream = dark ? common::MyTheme::darkTheme() : common::MyTheme::lightTheme();
      // The product theme is derived from the upstream theme of the same brightness. It is a copy
      // that lives through all shots of this pass, which the references taken below rely on.
      const common::ThemeData theme =
          product ? desktop::widgets::VelmoraTheme::of(desktop::widgets::ThemeContext{upstream, false}) : upstream;
      for (const Shot& shot : shots) {
        // Window, manager, toasts and environment are new for every shot, so an open dialog or a
        // toast cannot carry over into the next picture.
        QWidget window;
        window.resize(760, 640);
        common::views::apply_theme(window, theme);
        common::BackNavigation back;
        common::OverlayDialogManager manager(scheduler, back);
        common::ToastLayer toasts(scheduler);
        common::DialogEnvironment env;
        env.scheduler = &scheduler;
        env.toasts = &toasts;
        // Hands out a plain pointer; the core remains owned by main and is shared by all shots.
        env.core = [&] { return core.get(); };
        env.isProduct = [product] { return product; };
        // The core's texts, as the app shows them (a key must never reach the screen).
        env.translate = [&](const std::string& key) { return core->translate(key, "en_US").value_or(key); };
        common::views::QtOverlay::Look look;
        // The return type is spelled out because a lambda would otherwise return a copy, and the
        // reference handed on would then point at a temporary.
        look.theme = [&theme]() -> const common::ThemeData& { return theme; };
        look.product = [product] { return product; };
        look.icon = [](const std::string& symbol, int size, QColor colour) {
          // rgba() keeps the alpha part, which rgb() would replace by full opacity.
          return desktop::widgets::symbol_pixmap(symbol, size, colour.rgba());
        };
        auto* overlay = new common::views::QtOverlay(&window, look);
        overlay->showToasts(toasts);
        // The overlay is connected before the shot opens its dialog, since this is where the
        // manager's dialogs are to appear.
        manager.keyState().setOverlay(overlay);
        window.show();
        shot.open(env, manager);
        // Time for the opening animation and for the detached tasks to get their answers from the
        // core and build the dialog.
        spin(150);
        // One arg call with all four values fills them in a single pass, so a percent sign in
        // OUT_DIR is not mistaken for a place mark. A name comes out as
        // dialog-msgbox-error-product-dark.png.
        const QString file = QStringLiteral("%1/dialog-%2-%3-%4.png")
                                 .arg(out_dir, QString::fromLatin1(shot.name),
                                      product ? QStringLiteral("product") : QStringLiteral("upstream"),
                                      dark ? QStringLiteral("dark") : QStringLiteral("light"));
        // Without the tag check an empty window would be saved as if it were the dialog. If no
        // dialog is open, the save is skipped and no file is written.
        if (manager.tags().empty() || !window.grab().save(file, "PNG")) {
          std::fprintf(stderr, "no picture of %s\n", shot.name);
          ok = false;
        }
        // The dialogs end while manager, toasts and env still exist, and the short spin lets their
        // waiting tasks finish. Without it they could wake after these locals are gone.
        manager.dismissAll();
        spin(20);
      }
    }
  }
  // The kit belongs to the product look alone, so there are two pictures here, light and dark, and
  // no upstream ones.
  for (bool dark : {false, true}) {
    const common::ThemeData theme = desktop::widgets::VelmoraTheme::of(
        desktop::widgets::ThemeContext{dark ? common::MyTheme::darkTheme() : common::MyTheme::lightTheme(), false});
    QWidget window;
    window.resize(900, 560);
    common::views::apply_theme(window, theme);
    auto* layout = new QVBoxLayout(&window);
    // The page brings its own margins, so the window's layout adds none.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(kit_page(theme));
    window.show();
    spin(150);
    const QString file = QStringLiteral("%1/kit-product-%2.png").arg(out_dir, dark ? QStringLiteral("dark") : QStringLiteral("light"));
    if (!window.grab().save(file, "PNG")) {
      std::fprintf(stderr, "no picture of the product kit\n");
      ok = false;
    }
  }
  // The panels that float over a session page: the chat window (the product's card or the upstream frame), the
  // mobile bar and the quality monitor.
  for (bool product : {false, true}) {
    for (bool dark : {false, true}) {
      // Both looks use the upstream theme here; the product flag goes to each panel instead and
      // picks its form.
      const common::ThemeData& theme = dark ? common::MyTheme::darkTheme() : common::MyTheme::lightTheme();
      QWidget window;
      window.resize(900, 600);
      common::views::apply_theme(window, theme);
      desktop::widgets::BlockableOverlayState state;
      auto* remote = new QLabel(QStringLiteral("remote picture"));
      remote->setAlignment(Qt::AlignCenter);
      remote->setStyleSheet(QStringLiteral("background:#3b4a5a;color:white;"));
      auto* page = new desktop::widgets::BlockableOverlay(state, remote, &window);
      // The overlay is in no layout, so it is given the window's area by hand. rect() already has
      // the size set by resize, although the window is not shown yet.
      page->setGeometry(window.rect());
      // The chat window and the mobile bar each have their own position under their own key, so
      // moving one leaves the other alone.
      desktop::widgets::DraggableKeyPosition chat(scheduler, "draggablePositionChat", {}, {});
      desktop::widgets::DraggableKeyPosition mobile(scheduler, "draggablePositionMobile", {}, {});
      // Puts the bar into the lower part of the 900 by 600 window, clear of the chat window's top
      // at 40 and the monitor in the corner.
      mobile.update({300, 480});
      auto* chat_page = new QLabel(QStringLiteral("Hello from the other side"));
      chat_page->setAlignment(Qt::AlignCenter);
      desktop::widgets::make_draggable_chat_window(product, theme, chat, {product ? 560.0 : 620.0, 40}, chat_page,
                                                   [] {}, {}, page);
      desktop::widgets::make_mobile_actions(mobile, 1.0, {}, page);
      auto* monitor = new desktop::widgets::QualityMonitorView(product, page);
      desktop::widgets::QualityFigures figures;
      figures.speed = "1.2MB/s";
      figures.fps = "30";
      figures.delay = "18";
      figures.codecFormat = "VP9";
      // The notice text is passed in both looks, but the extra "18ms" goes to the product's rows
      // and an empty text to the upstream ones.
      monitor->update_view(true, std::string("网络较慢，画面可能延后。当前保持直连，不会转入中继。"),
                           desktop::widgets::quality_rows(figures, product, product ? "18ms" : "", false));
      // Placed by hand for the same reason as the page: 12 pixels in from the top-left corner.
      monitor->move(12, 12);
      window.show();
      spin(150);
      // The look shows in the name for the product alone: floating-panels-product-dark.png against
      // floating-panels-dark.png.
      const QString file = QStringLiteral("%1/floating-panels-%2%3.png")
                               .arg(out_dir, product ? QStringLiteral("product-") : QString(),
                                    dark ? QStringLiteral("dark") : QStringLiteral("light"));
      if (!window.grab().save(file, "PNG")) {
        std::fprintf(stderr, "no picture of the floating panels\n");
        ok = false;
      }
    }
  }
  // The application's pictures: the icon, the platform pictures on their blue squares, the hard drive.
  {
    QWidget window;
    window.resize(560, 240);
    window.setStyleSheet(QStringLiteral("background:white;"));
    auto* row = new QHBoxLayout(&window);
    auto* icon = new QLabel(&window);
    icon->setPixmap(common::load_icon(96));
    row->addWidget(icon);
    for (const char* platform : {"Mac OS", "Linux", "Android", "Windows"}) {
      auto* box = new QLabel(&window);
      // A 34 pixel picture in a 50 pixel square leaves (50 - 34) / 2 = 8 pixels on each side, as
      // the label centres it.
      box->setFixedSize(50, 50);
      box->setAlignment(Qt::AlignCenter);
      box->setStyleSheet(QStringLiteral("background:#0071FF;border-radius:8px;"));
      box->setPixmap(common::platform_image(platform, 34));
      row->addWidget(box);
    }
    auto* drive = new QLabel(&window);
    // Scaled to fit within 96 by 96 with its proportions kept, so the longer side is 96, the width
    // asked for the icon at the start of the row.
    drive->setPixmap(QPixmap::fromImage(common::icon_hard_drive()).scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    row->addWidget(drive);
    window.show();
    spin(150);
    // Taken once and not per theme, as the window sets its own white background.
    if (!window.grab().save(QStringLiteral("%1/assets.png").arg(out_dir), "PNG")) {
      std::fprintf(stderr, "no picture of the assets\n");
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

// Renders the product's in-session extras to PNG files for review, light and dark: the transfer card by phase
// (preparing, transferring, accepted, failed) and collapsed, the audio panel, the keyboard layout chooser, the
// voice shortcut dialog, the session icon's three states, and the product message layouts (regular, compact,
// busy) with the waiting-for-image content in the dialog frame:
//   velmora-extras-screenshots OUT_DIR

#include <QApplication>
#include <QElapsedTimer>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <string>

#include "dialog_test_support.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/velmora_message_layout.hpp"
#include "velmora/ui/common/views/dialog_view.hpp"
#include "velmora/ui/desktop/widgets/velmora_audio_menu.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/desktop/widgets/velmora_keyboard_layout.hpp"
#include "velmora/ui/desktop/widgets/velmora_session_menu.hpp"
#include "velmora/ui/desktop/widgets/velmora_transfer_notice.hpp"
#include "velmora/ui/desktop/widgets/velmora_voice_shortcut_dialog.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/testing_qt/shown_text_log.hpp"

namespace {

using namespace velmora::ui;
using Json = nlohmann::json;

// Keeps the event loop turning for at least ms milliseconds, so posted layouts, paints and timers
// run while the caller waits. Zero or less returns at once without handling an event.
void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Files saved so far over both looks. save() and the message loop in shots() add to it, and main()
// takes its exit code from it.
int written = 0;
// The widget is shown before it is sized and grabbed, because layout and style work happens
// through events that spin() has to deliver first. The caller keeps ownership: w is only hidden at
// the end. A failed write is reported and not counted, and the run goes on.
void save(QWidget* w, const std::filesystem::path& path) {
  w->show();
  w->adjustSize();
  spin(120);
  if (w->grab().save(QString::fromStdString(path.string()))) {
    ++written;
  } else {
    std::fprintf(stderr, "could not write %s\n", path.string().c_str());
  }
  w->hide();
}

// A plain frame around a view, in the window's background colour.
QWidget* framed(QWidget* inner) {
  // The caller owns the frame, and inner becomes its child, so deleting the frame deletes both.
  // That is why the callers below delete only what framed() returned.
  auto* frame = new QWidget();
  frame->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(16, 16, 16, 16);
  inner->setParent(frame);
  layout->addWidget(inner);
  return frame;
}

// Lets a transfer model exist without a core: reads find nothing and writes report success, so
// what the model shows comes from acceptSnapshot().
class NoCore final : public models::VelmoraTransferCore {
 public:
  runtime::Task<std::optional<std::string>> getCommon(std::string) override { co_return std::nullopt; }
  runtime::Task<bool> setCommon(std::string, std::string) override { co_return true; }
};

// Sets the palette for the whole application. It starts from Fusion's standard palette on each
// call, so colours set by one look cannot linger in the next; without dark that palette is used
// unchanged.
void palette_for(bool dark) {
  QPalette p = QStyleFactory::create(QStringLiteral("Fusion"))->standardPalette();
  if (dark) {
    p.setColor(QPalette::Window, QColor(0x11, 0x1C, 0x2B));
    p.setColor(QPalette::WindowText, QColor(0xEA, 0xF0, 0xFA));
    p.setColor(QPalette::Base, QColor(0x19, 0x24, 0x34));
    p.setColor(QPalette::Text, QColor(0xEA, 0xF0, 0xFA));
    p.setColor(QPalette::Button, QColor(0x14, 0x21, 0x33));
    p.setColor(QPalette::ButtonText, QColor(0xEA, 0xF0, 0xFA));
  }
  QApplication::setPalette(p);
}

// Takes the pictures of one look. A full pass gives 13 files: four transfer phases, the collapsed
// card, audio, keyboard layout, voice shortcut, session icons and four dialogs. The suffix keeps
// the second pass from overwriting the first.
void shots(const std::filesystem::path& out, bool dark) {
  const std::string suffix = dark ? "-dark.png" : "-light.png";
  const common::Brightness brightness = dark ? common::Brightness::dark : common::Brightness::light;
  palette_for(dark);

  // The transfer card by phase.
  const auto view = [](const char* phase, Json extra) {
    // The base values stand for a transfer under way: 4718592 of 12582912 is 37.5 percent, with 1
    // of 3 items complete.
    Json v = {{"owner", "core"}, {"key", "k"}, {"peer_key", "vlr-lab"}, {"name", "quarterly report.pdf"},
              {"direction", "send"}, {"phase", phase}, {"total", 12582912}, {"done", 4718592}, {"items", 3},
              {"completed_items", 1}, {"speed", 1048576}};
    // Entries in extra replace or add to the base ones. "accepted" raises done to the total and
    // the items to 3 of 3, while "failed" only adds its error text and so stays at 37.5 percent.
    for (auto& [k, value] : extra.items()) v[k] = value;
    return v;
  };
  const std::pair<const char*, Json> phases[] = {
      {"preparing", view("preparing", Json::object())},
      {"transferring", view("transferring", Json::object())},
      {"accepted", view("accepted", {{"done", 12582912}, {"completed_items", 3}})},
      {"failed", view("failed", {{"error", "接收端磁盘空间不足"}})}};
  for (const auto& [name, v] : phases) {
    auto* notice = new desktop::widgets::VelmoraTransferNotice(v, [] {}, [] {}, [] {});
    QWidget* w = framed(notice);
    save(w, out / ("extras-transfer-" + std::string(name) + suffix));
    delete w;
  }
  {
    runtime::ManualScheduler scheduler;
    models::VelmoraTransfers model(scheduler, std::make_unique<NoCore>());
    // The snapshot's peer_key has to match the "vlr-lab" given to the overlay on the next line.
    model.acceptSnapshot({view("transferring", Json::object())});
    auto* overlay = new desktop::widgets::VelmoraTransferOverlay(model, "vlr-lab");
    overlay->motion().setReduceMotion(true);
    QWidget* w = framed(overlay);
    // The click goes through the card's own button, found by object name. Without such a button
    // the picture is taken with no click.
    if (QPushButton* collapse = overlay->findChild<QPushButton*>(QStringLiteral("NoticeCollapse"))) collapse->click();
    spin(100);
    save(w, out / ("extras-transfer-collapsed" + suffix));
    // The overlay goes before model and scheduler leave scope, as it was built on them.
    delete w;
  }
  // The session panels.
  {
    desktop::widgets::AudioMenuValues values;
    values.remoteOn = true;
    values.remoteStatus = "正在播放远端声音";
    values.microphoneStatus = "未开启";
    values.remoteAction = [] {};
    QWidget* w = framed(new desktop::widgets::VelmoraAudioMenu(std::move(values)));
    save(w, out / ("extras-audio" + suffix));
    delete w;
  }
  {
    // chosen is declared outside the widget that is given it and outlives it, since w is deleted
    // before the block ends. The callback accepts any choice without storing it.
    runtime::Observable<std::string> chosen{std::string("ISO")};
    QWidget* w = framed(new desktop::widgets::VelmoraKeyboardLayout(
        chosen, [](std::string) -> runtime::Task<bool> { co_return true; }));
    save(w, out / ("extras-keyboard-layout" + suffix));
    delete w;
  }
  {
    // A store in memory only: reading gives the default shortcut and writing reports success but
    // keeps nothing, so no saved setting is touched.
    desktop::widgets::VoiceShortcutStore store;
    store.read = [] { return desktop::widgets::velmoraVoiceDefault(); };
    store.write = [](std::string) -> runtime::Task<bool> { co_return true; };
    desktop::widgets::VelmoraVoiceShortcutDialog dialog(store);
    save(&dialog, out / ("extras-voice-shortcut" + suffix));
  }
  {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    // The three states share one row and therefore one file.
    for (const char* state : {"active", "frozen", "resuming"}) layout->addWidget(new desktop::widgets::VelmoraSessionIcon(brightness, state));
    QWidget* w = framed(row);
    save(w, out / ("extras-session-icons" + suffix));
    delete w;
  }
  // The message layouts and the waiting content in the product dialog frame.
  {
    common::testing::DialogWindow dw;
    QWidget host;
    host.resize(720, 480);
    common::views::QtOverlay::Look look;
    look.theme = [dark]() -> const common::ThemeData& {
      return dark ? common::MyTheme::darkTheme() : common::MyTheme::lightTheme();
    };
    look.product = [] { return true; };
    look.icon = [](const std::string& symbol, int size, QColor colour) {
      return desktop::widgets::symbol_pixmap(symbol, size, colour.rgba());
    };
    auto* overlay = new common::views::QtOverlay(&host, look);
    dw.manager.keyState().setOverlay(overlay);
    host.show();
    // error wins over busy when the texts are chosen, and with neither set the connected texts are
    // used. success has no part in the wording and is only passed on in the node.
    auto message = [](bool error, bool busy, bool success, std::string symbol) {
      common::MessageNode m;
      m.product = true;
      m.title = error ? "连接失败" : (busy ? "请稍候" : "已连接");
      m.body = error ? "无法连接到对方，请检查网络后重试。" : (busy ? "正在准备会话…" : "会话已就绪。");
      m.symbol = std::move(symbol);
      m.error = error;
      m.busy = busy;
      m.success = success;
      return m;
    };
    struct Shot {
      const char* name;
      common::CustomAlertDialog body;
    };
    std::vector<Shot> list;
    common::CustomAlertDialog compact;
    compact.content = message(true, false, false, "warning");
    list.push_back({"message-compact", compact});
    common::CustomAlertDialog regular;
    regular.title = common::text("提示");
    regular.content = message(false, false, true, "info");
    list.push_back({"message-regular", regular});
    common::CustomAlertDialog busy;
    busy.content = message(false, true, false, "info");
    list.push_back({"message-busy", busy});
    common::CustomAlertDialog waiting;
    waiting.content = common::velmoraWaitingForImageContent();
    waiting.max_width = 440;
    list.push_back({"waiting-for-image", waiting});
    for (Shot& shot : list) {
      // The builder lambda captures its own copy of the body, so it does not depend on the loop's
      // variables once the dialog is started.
      common::CustomAlertDialog body = shot.body;
      // Started detached because the loop has to go on and grab the host while the dialog is still
      // open.
      runtime::start_detached(dw.manager.show<bool>([body](common::DialogControls<bool>&) { return body; }, {.tag = shot.name}));
      // The manual scheduler runs nothing by itself, so the dialog's queued work is run here, and
      // spin() then delivers the Qt events that follow from it.
      dw.scheduler.run_pending();
      spin(200);
      // The host is grabbed, not the dialog, so the picture shows the dialog in place over its
      // window.
      if (host.grab().save(QString::fromStdString((out / ("extras-" + std::string(shot.name) + suffix)).string()))) ++written;
      // Each dialog is dismissed, and its closing work run, before the next one opens; otherwise
      // they would pile up in the later pictures.
      dw.manager.dismissAll();
      dw.scheduler.run_pending();
      spin(50);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // QApplication takes the Qt options it knows out of argc and argv, so the check below counts
  // what is left.
  QApplication app(argc, argv);
  velmora::testing_qt::log_shown_texts_from_environment();  // the screens' texts, for their key check
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmora-extras-screenshots OUT_DIR\n");
    return 2;
  }
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  shots(out, false);
  shots(out, true);
  std::printf("extras screenshots: %d written to %s\n", written, out.string().c_str());
  // One written file is enough for exit code 0. The printed count tells whether the set is
  // complete, which is 26 for both looks.
  return written > 0 ? 0 : 1;
}

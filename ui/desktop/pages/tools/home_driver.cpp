// The product home in a window of its own with its dialogs drawn over it, for the checks that drive it as a user
// does (clicks and typing through the X server, what is shown read through the accessibility bus):
//   velmora-home-driver
// Runs against the stand-in core found beside this program (its options under HOME). The test asks this program,
// one JSON line per request on standard input, and gets one JSON line back on standard output:
//   {"product": CMD}     the stand-in's product command (require_pairing, pairing_stage, incoming, login, ...)
//   {"core_state": true} the stand-in's product state as its text (decisions, pairing, login attempts, ...)
//   {"script": {"fn": NAME, "reply": OBJECT}}  the stand-in's scripted answer to its function NAME
//   {"common": KEY}      the core's answer to KEY
//   {"sessions": true}   the targets whose session window opened, and those brought forward
//   {"close_sessions": true}  ends the sessions (in the core too): the next connect opens a new one
// A session window opens for a target once the pre-check and pairing let it; a second connect to it brings it
// forward. Each opened target also starts a session in the core, whose dialogs (the peer's system-login prompt)
// are drawn over this window as a session window draws them. The program ends at the end of its input.

#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "json_line_requests.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/remote_input_block.hpp"
#include "velmora/ui/common/views/window_dialogs.hpp"
#include "velmora/ui/desktop/pages/velmora_home.hpp"
#include "velmora/ui/desktop/widgets/velmora_icons.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/ui/runtime/ui_instance.hpp"

namespace {

using namespace velmora::ui;
using nlohmann::json;

}  // namespace

int main(int argc, char** argv) {
  const auto program_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  if (auto loaded = velmora::platform::parlane::load_core_from(program_dir); !loaded) {
    std::fprintf(stderr, "velmora-home-driver: %s\n", loaded.error().c_str());
    return 1;
  }
  QApplication app(argc, argv);
  const auto backdoor = velmora::platform::parlane::find_test_backdoor();
  runtime::QtScheduler scheduler;
  runtime::Messenger messenger(scheduler);
  runtime::UiInstance ui(scheduler, messenger);
  bridge::WindowBinding binding(scheduler);
  auto created = bridge::ParlaneImpl::create(binding, std::make_shared<bridge::ProcessSymbols>());
  if (!created) return 1;
  std::unique_ptr<bridge::ParlaneImpl> core = std::move(created).value();
  const common::ThemeData& theme = common::MyTheme::lightTheme();

  common::views::WindowDialogs dialogs(ui);
  dialogs.env().core = [&core] { return core.get(); };
  dialogs.env().log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  std::vector<std::string> opened, forward;
  std::map<std::string, std::string> windows;

  desktop::pages::VelmoraHomeViewDeps deps;
  deps.theme = theme;
  deps.state.core = [&core] { return core.get(); };
  deps.state.scheduler = &scheduler;
  deps.state.env = &dialogs.env();
  deps.state.dialogs = &dialogs.manager();
  // The approval's allow press is dropped when it came through remote input, as in the app window.
  deps.state.allowBlocked = [&core, &scheduler]() -> runtime::Task<bool> {
    runtime::Observable<bool> blocked{false};
    auto checked = common::shouldBeBlocked(*core, scheduler, blocked, true);
    co_await std::move(checked);
    co_return blocked.get();
  };
  deps.state.connectionStates = [&windows]() -> runtime::Task<std::map<std::string, std::string>> { co_return windows; };
  deps.state.showConnection = [&forward](std::string id) -> runtime::Task<bool> {
    forward.push_back(id);
    co_return true;
  };
  // The sessions the opened targets started in the core, as their windows would hold them.
  common::BackNavigation session_back;
  runtime::ObjectRegistry session_registry;
  models::StateGlobal session_state;
  models::SessionContext session_context{scheduler, dialogs.env(), session_back, session_registry, session_state,
                                         models::WindowRole::kRemoteDesktop, dialogs.env().log, {}};
  std::vector<std::shared_ptr<models::FFI>> sessions, ended;  // ended ones stay while their close runs
  auto start_session = [&](const std::string& target) {
    auto session = models::FFI::create(session_context);
    session->dialogManager().keyState().setOverlay(dialogs.overlay());
    session->start(target);
    sessions.push_back(std::move(session));
  };
  deps.state.connect = [&dialogs, &opened, &windows, &start_session](std::string target) -> runtime::Task<void> {
    auto prepared = common::prepareVelmoraConnection(dialogs.env(), dialogs.manager(), target);
    if (co_await std::move(prepared)) {
      opened.push_back(target);
      windows[target] = "open";
      start_session(target);
    }
  };
  desktop::pages::VelmoraHome home(std::move(deps));
  common::views::QtOverlay::Look look;
  look.theme = [&theme]() -> const common::ThemeData& { return theme; };
  look.product = [] { return true; };
  look.icon = [](const std::string& symbol, int size, QColor colour) {
    return desktop::widgets::symbol_pixmap(symbol, size, colour.rgba());
  };
  dialogs.attach(&home, std::move(look));
  home.setWindowTitle(QStringLiteral("Velmora"));
  home.resize(1100, 900);
  home.move(0, 0);
  home.show();

  desktop::pages::tools::answer_json_lines(app, [&](const json& request) {
    json answer = {{"error", "unknown request"}};
    if (!request.is_object()) {
      // keeps the error
    } else if (request.contains("product")) {
      const std::string command = request["product"].dump();
      answer = {{"ok", backdoor.parlane_test_product(command.c_str())}};
    } else if (request.contains("script") && request["script"].is_object() && request["script"].contains("fn") &&
               request["script"]["fn"].is_string()) {
      const std::string fn = request["script"]["fn"].get<std::string>();
      const std::string reply = request["script"].value("reply", json::object()).dump();
      answer = {{"ok", backdoor.parlane_test_script(fn.c_str(), reply.c_str())}};
    } else if (request.contains("core_state")) {
      // As the core wrote it: the test reads the member order itself.
      char* text = backdoor.parlane_test_product_state();
      answer = {{"text", std::string(text)}};
      backdoor.parlane_test_free(text);
    } else if (request.contains("common") && request["common"].is_string()) {
      answer = {{"value", core->mainGetCommonSync(request["common"].get<std::string>()).value_or("")}};
    } else if (request.contains("sessions")) {
      answer = {{"opened", opened}, {"forward", forward}};
    } else if (request.contains("close_sessions")) {
      for (const auto& session : sessions) {
        session->dialogManager().dismissAll();
        runtime::start_detached(session->close());
      }
      ended.insert(ended.end(), sessions.begin(), sessions.end());
      sessions.clear();
      windows.clear();
      answer = {{"ok", true}};
    }
    return answer;
  });
  return app.exec();
}

// One computer's cross-network cards in a window of their own, for the end-to-end check of two computers:
//   velmora-remote-card-driver
// Runs against the stand-in core found beside this program (its options under HOME, the mesh component beside
// it). The window holds the access card ("远程接入") above the connect card ("跨网直连"). The test clicks and types
// through the X server and reads the window through the accessibility bus; it asks this program, one JSON line per
// request on standard input, for the cards' state, and gets one JSON line back on standard output:
//   {"show": true}   the cards' state: access switch, component, messages, the connect card's devices (id, online)
//   {"core": true}   the core's remote node (pid, portal)
//   {"remove": ID}   removes a saved device as its confirmed "删除" does
// The copied invitation goes to the X clipboard; the program ends at the end of its input.

#include <QApplication>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include <QClipboard>

#include "json_line_requests.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/desktop/pages/velmora_home.hpp"
#include "velmora/ui/desktop/pages/velmora_remote.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace {

using namespace velmora::ui;
using nlohmann::json;

json show(desktop::pages::VelmoraRemoteCard& access, desktop::pages::VelmoraRemoteCard& connect) {
  json peers = json::array();
  for (const auto& peer : connect.state().peers()) {
    peers.push_back({{"id", peer.id.value_or("")}, {"name", peer.name.value_or("")}, {"online", peer.online}});
  }
  return json{{"access_visible", access.isVisible()},
              {"connect_visible", connect.isVisible()},
              {"enabled", access.state().enabled()},
              {"component_ready", access.state().componentReady()},
              {"access_message", access.state().message},
              {"connect_message", connect.state().message},
              {"peers", peers}};
}

}  // namespace

int main(int argc, char** argv) {
  const auto program_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  if (auto loaded = velmora::platform::parlane::load_core_from(program_dir); !loaded) {
    std::fprintf(stderr, "velmora-remote-card-driver: %s\n", loaded.error().c_str());
    return 1;
  }
  QApplication app(argc, argv);
  const auto backdoor = velmora::platform::parlane::find_test_backdoor();
  runtime::QtScheduler scheduler;
  bridge::WindowBinding binding(scheduler);
  auto created = bridge::ParlaneImpl::create(binding, std::make_shared<bridge::ProcessSymbols>());
  if (!created) return 1;
  std::unique_ptr<bridge::ParlaneImpl> core = std::move(created).value();

  QWidget window;
  window.setWindowTitle(QStringLiteral("Velmora cross-network"));
  auto* column = new QVBoxLayout(&window);
  auto make = [&](bool connect_mode) {
    desktop::pages::VelmoraRemoteCardDeps deps;
    deps.theme = common::MyTheme::lightTheme();
    deps.noTopMargin = true;
    deps.state.core = [&core] { return core.get(); };
    deps.state.scheduler = &scheduler;
    deps.state.copy = [](const std::string& text) {
      QGuiApplication::clipboard()->setText(QString::fromStdString(text));
      return true;
    };
    if (connect_mode) {
      deps.state.connectionStates = []() -> runtime::Task<std::map<std::string, std::string>> { co_return {}; };
      deps.state.showConnection = [](std::string) -> runtime::Task<bool> { co_return false; };
      // Connecting is the session windows' work; this program only reports which device was chosen.
      deps.state.connect = [](std::string id) -> runtime::Task<void> {
        std::fprintf(stderr, "connect %s\n", id.c_str());
        co_return;
      };
    }
    return new desktop::pages::VelmoraRemoteCard(std::move(deps), &window);
  };
  auto* access = make(false);
  auto* connect = make(true);
  column->addWidget(access);
  column->addWidget(connect);
  column->addStretch(1);
  window.resize(720, 900);
  window.move(0, 0);
  window.show();

  desktop::pages::tools::answer_json_lines(app, [&](const json& request) {
    json answer = {{"error", "unknown request"}};
    if (request.is_object() && request.contains("show")) {
      answer = show(*access, *connect);
    } else if (request.is_object() && request.contains("remove") && request["remove"].is_string()) {
      // The removal after its confirmation (the confirmation itself is the headless tests' part).
      runtime::start_detached(connect->state().remove(request["remove"].get<std::string>()));
      answer = {{"started", true}};
    } else if (request.is_object() && request.contains("core")) {
      char* text = backdoor.parlane_test_product_state();
      const json state = json::parse(text, nullptr, false);
      backdoor.parlane_test_free(text);
      answer = {{"pid", state.value("remote_node_pid", 0)}, {"portal", state.value("remote_node_portal", "")}};
    }
    return answer;
  });
  const int code = app.exec();
  delete access;
  delete connect;
  return code;
}

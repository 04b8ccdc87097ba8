// The settings page in a window of its own, for the checks that drive it as a user does (clicks through the X
// server):
//   velmora-settings-driver
// Runs against the stand-in core found beside this program (its options under HOME), as the standard build (every
// row of the General tab). The test asks this program, one JSON line per request on standard input, and gets one
// JSON line back on standard output:
//   {"where": NAME}   the screen centre of the shown widget named NAME and, for an option row, whether its box is
//                     checked: {"x","y","checked"} or {"error"}
//   {"option": KEY}   the core's stored main option KEY: {"value"}
// The program ends at the end of its input.

#include <QApplication>
#include <QCheckBox>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "json_line_requests.hpp"
#include "velmora/platform/parlane/test_backdoor_lookup.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/options.hpp"
#include "velmora/ui/desktop/pages/desktop_setting_page.hpp"
#include "velmora/ui/runtime/object_registry.hpp"
#include "velmora/ui/runtime/qt_scheduler.hpp"

namespace {

using namespace velmora::ui;
using nlohmann::json;

QWidget* find_shown(QWidget* root, const QString& name) {
  for (QWidget* w : root->findChildren<QWidget*>(name)) {
    if (w->isVisible()) return w;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const auto program_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  if (auto loaded = velmora::platform::parlane::load_core_from(program_dir); !loaded) {
    std::fprintf(stderr, "velmora-settings-driver: %s\n", loaded.error().c_str());
    return 1;
  }
  QApplication app(argc, argv);
  const auto backdoor = velmora::platform::parlane::find_test_backdoor();
  // The standard build: the General tab with every card.
  backdoor.parlane_test_set_app_name("Parlane");
  runtime::QtScheduler scheduler;
  bridge::WindowBinding binding(scheduler);
  auto created = bridge::ParlaneImpl::create(binding, std::make_shared<bridge::ProcessSymbols>());
  if (!created) return 1;
  std::unique_ptr<bridge::ParlaneImpl> core = std::move(created).value();
  common::CommonHelpers helpers([&core] { return core.get(); }, nullptr, nullptr, nullptr);
  runtime::ObjectRegistry registry;

  desktop::pages::DesktopSettingPage::Deps deps;
  deps.core = [&core] { return core.get(); };
  deps.common = &helpers;
  deps.registry = &registry;
  deps.scheduler = &scheduler;
  deps.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  desktop::pages::DesktopSettingPage page(std::move(deps));
  page.setWindowTitle(QStringLiteral("Settings"));
  page.resize(1000, 900);
  page.move(0, 0);
  page.show();

  desktop::pages::tools::answer_json_lines(app, [&](const json& request) {
    json answer = {{"error", "unknown request"}};
    if (!request.is_object()) {
      // keeps the error
    } else if (request.contains("where") && request["where"].is_string()) {
      QWidget* w = find_shown(&page, QString::fromStdString(request["where"].get<std::string>()));
      if (w == nullptr) {
        answer = {{"error", "not shown"}};
      } else {
        const QPoint centre = w->mapToGlobal(w->rect().center());
        auto* box = w->findChild<QCheckBox*>(QStringLiteral("optionBox"));
        answer = {{"x", centre.x()}, {"y", centre.y()}, {"checked", box != nullptr && box->isChecked()}};
      }
    } else if (request.contains("option") && request["option"].is_string()) {
      answer = {{"value", core->mainGetOptionSync(request["option"].get<std::string>()).value_or("")}};
    }
    return answer;
  });
  return app.exec();
}

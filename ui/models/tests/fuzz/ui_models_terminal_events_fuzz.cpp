// A terminal's answers over any "terminal_response" text, each input holding one or more events separated by line
// feeds, handled by a terminal of id 1 that no session backs (so nothing reaches a core). Whatever arrives: output
// is only ever the decoded "data" of an event of this terminal or a failed-open, exit or error line, the terminal
// is open only after a successful "opened", and nothing crashes.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/models/shared_states.hpp"
#include "velmora/ui/models/terminal_model.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"
#include "velmora/ui/runtime/object_registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::ui;
  runtime::ManualScheduler scheduler;
  common::DialogEnvironment env;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal state;
  models::SessionContext context{scheduler, env, back, registry, state, models::WindowRole::kTerminal, {}, {}};
  auto terminal = std::make_shared<models::TerminalModel>(context, std::weak_ptr<models::FFI>(), 1);
  std::string written;
  int writes = 0;
  terminal->hooks.write = [&](std::string_view bytes) {
    written.assign(bytes);
    ++writes;
  };
  terminal->hooks.openPersistentSessions = [](const std::vector<int32_t>& ids) {
    for (int32_t id : ids) VELMORA_FUZZ_CHECK(id != 1);
  };
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
  for (std::string line; std::getline(lines, line);) {
    const models::Json event = models::Json::parse(line, nullptr, false);
    const int before = writes;
    const bool was_open = terminal->state().get() == models::TerminalState::open;
    terminal->handleTerminalResponse(event);
    VELMORA_FUZZ_CHECK(writes <= before + 1);
    auto field = [&](const char* key) {
      auto found = event.is_object() ? event.find(key) : event.end();
      return found == event.end() ? models::Json() : *found;
    };
    const bool mine = models::getTerminalIdFromEvt(event) == 1;
    const std::string type = mine && field("type").is_string() ? field("type").get<std::string>() : std::string();
    if (writes > before) {
      VELMORA_FUZZ_CHECK(mine);
      if (type == "data") {
        auto decoded = models::decodeTerminalData(field("data"));
        VELMORA_FUZZ_CHECK(decoded && *decoded == written);
      } else {
        VELMORA_FUZZ_CHECK((type == "opened" && written.starts_with("Failed to open terminal: ")) ||
                           (type == "closed" && written.starts_with("\r\nTerminal closed with exit code: ")) ||
                           (type == "error" && written.starts_with("\r\nTerminal error: ")));
      }
    }
    if (!was_open && terminal->state().get() == models::TerminalState::open) VELMORA_FUZZ_CHECK(type == "opened");
    terminal->sendInput(line);
    scheduler.run_pending();
  }
  terminal->dispose();
  return 0;
}

// Any text as a session event from the remote side, through the session's dispatcher and its handlers (peer
// information, display updates, permissions, messages and their timers), in a window without a core: nothing
// crashes, and the session state keeps its own rules.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "velmora/testing_fuzz/fuzz_check.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

using namespace velmora::ui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(velmora::testing_fuzz::text_of(data, size));
  runtime::ManualScheduler scheduler;
  common::DialogEnvironment env;
  env.scheduler = &scheduler;
  common::BackNavigation back;
  runtime::ObjectRegistry registry;
  models::StateGlobal state;
  models::SessionContext context{scheduler, env, back, registry, state, models::WindowRole::kRemoteDesktop, {}, {}};
  models::initSharedStates(registry, "fuzz");
  models::ConnectionTypeState::init(registry, "fuzz");
  {
    auto ffi = models::FFI::create(context);
    models::FfiModel& model = ffi->ffiModel();
    // One event per line, so that a corpus entry can hold a sequence (peer information, then updates).
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      models::Json event = models::Json::parse(text.substr(start, end - start), nullptr, false);
      if (!event.is_discarded() && event.is_object()) {
        runtime::start_detached(model.dispatch(std::move(event), ffi->sessionId().text(), "fuzz"));
        scheduler.run_pending();
      }
      start = end + 1;
    }
    scheduler.advance(std::chrono::seconds(40));
    const auto& pi = model.pi;
    VELMORA_FUZZ_CHECK(model.reconnectDelaySeconds >= 1 && model.reconnectDelaySeconds <= models::kMaxReconnectDelaySeconds);
    for (const auto& d : pi.displays) VELMORA_FUZZ_CHECK(d.scale >= 1.0);
    const std::string phase = model.velmoraConnectionPhase();
    VELMORA_FUZZ_CHECK(phase == "attention" || phase == "open" || phase == "connecting");
    VELMORA_FUZZ_CHECK(models::CachedPeerData::fromString(model.cachedPeerData.toString()).has_value());
    ffi->dialogManager().dismissAll();
  }
  scheduler.run_pending();
  return 0;
}

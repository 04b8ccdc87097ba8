#include "velmora/ui/common/remote_input_block.hpp"

#include <chrono>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {

runtime::Task<void> shouldBeBlocked(bridge::ParlaneImpl& core, runtime::Scheduler& scheduler,
                                    runtime::Observable<bool>& block, bool use) {
  if (use) {
    const std::string common = core.mainGetCommonSync("is-remote-modify-enabled-by-control-permissions").value_or("");
    const std::string mode = core.mainGetOptionSync("access-mode").value_or("");
    const std::string allow = core.mainGetOptionSync("allow-remote-config-modification").value_or("");
    if (!canBeBlocked(common, mode, allow)) {
      block.set(false);
      co_return;
    }
  }
  const double t0 = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  (void)co_await core.mainCheckMouseTime();
  co_await runtime::sleep_for(scheduler, std::chrono::milliseconds(120));
  auto mouse_time = co_await core.mainGetMouseTime();
  block.set(blocked_by_mouse_time(t0, mouse_time ? std::optional<double>(*mouse_time) : std::nullopt));
}

}  // namespace velmora::ui::common

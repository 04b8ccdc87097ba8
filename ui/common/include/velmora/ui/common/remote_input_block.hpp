#pragma once
// Whether the remote-input block (the view that keeps a remote controller's pointer off the settings of the
// controlled side) blocks: the check that the view runs each time the pointer enters it. The rules of its verdict
// are in formatters.hpp. UI thread only.

#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::bridge {
class ParlaneImpl;
}
namespace velmora::ui::runtime {
class Scheduler;
}

namespace velmora::ui::common {

// shouldBeBlocked: with `use`, canBeBlocked's answer first; then asks the core to refresh its record of the last
// remote mouse input and, 120 ms later, blocks when that input is less than 120 ms older than the start.
runtime::Task<void> shouldBeBlocked(bridge::ParlaneImpl& core, runtime::Scheduler& scheduler,
                                    runtime::Observable<bool>& block, bool use);

}  // namespace velmora::ui::common

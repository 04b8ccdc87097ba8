#include "velmora_ui/common/toast.hpp"

#include <algorithm>

namespace velmora::ui::common {

ToastLayer::~ToastLayer() {
  for (auto& timer : timers_) timer.cancel();
}

void ToastLayer::show(std::string text, double align_x, double align_y, bool error) {
  const std::uint64_t id = next_id_++;
  toasts_.update([&](std::vector<Toast>& list) { list.push_back(Toast{id, std::move(text), align_x, align_y, error}); });
  std::erase_if(timers_, [](const runtime::TimerHandle& t) { return !t.pending(); });
  timers_.push_back(scheduler_.post_after(kShownFor, [this, id] {
    toasts_.update([id](std::vector<Toast>& list) { std::erase_if(list, [id](const Toast& t) { return t.id == id; }); });
  }));
}

}  // namespace velmora::ui::common

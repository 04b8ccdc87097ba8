#include "velmora/ui/common/toast.hpp"

#include <algorithm>

namespace velmora::ui::common {

ToastLayer::~ToastLayer() {
  for (auto& timer : timers_) timer.cancel();
}

void ToastLayer::show(std::string text, double align_x, double align_y, bool error) {
  (void)add(std::move(text), align_x, align_y, error, kShownFor);
}

std::uint64_t ToastLayer::showAlone(std::string text, std::chrono::milliseconds shownFor, bool error) {
  toasts_.set({});
  return add(std::move(text), 0.0, 0.8, error, shownFor);
}

void ToastLayer::dismiss(std::uint64_t id) {
  toasts_.update([id](std::vector<Toast>& list) { std::erase_if(list, [id](const Toast& t) { return t.id == id; }); });
}

std::uint64_t ToastLayer::add(std::string text, double align_x, double align_y, bool error,
                              std::chrono::milliseconds shownFor) {
  const std::uint64_t id = next_id_++;
  toasts_.update([&](std::vector<Toast>& list) { list.push_back(Toast{id, std::move(text), align_x, align_y, error}); });
  std::erase_if(timers_, [](const runtime::TimerHandle& t) { return !t.pending(); });
  timers_.push_back(scheduler_.post_after(shownFor, [this, id] { dismiss(id); }));
  return id;
}

}  // namespace velmora::ui::common

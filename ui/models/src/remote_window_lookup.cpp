#include "velmora/ui/models/remote_window_lookup.hpp"

namespace velmora::ui::models {

runtime::Task<std::optional<EdgeRect>> fillRemoteCoordsAndGetCurFrame(
    const SessionWindowHooks& window, std::shared_ptr<std::vector<RemoteWindowCoords>> list,
    std::function<void(const std::string&)> log) {
  auto say = [&log](const std::string& line) {
    if (log) log(line);
  };
  std::vector<std::string> texts;
  if (window.otherRemoteWindowCoords) {
    runtime::Task<std::vector<std::string>> asking = window.otherRemoteWindowCoords();
    texts = co_await asking;
  }
  const std::optional<ScreenArea> frame = window.windowFrame ? window.windowFrame() : std::nullopt;
  if (!frame) {
    const std::optional<int64_t> id = window.windowId ? window.windowId() : std::nullopt;
    say("Failed to get frame of window " + (id ? std::to_string(*id) : std::string("?")) + ", it may be hidden");
    co_return std::nullopt;
  }
  for (const std::string& text : texts) {
    velmora::Result<RemoteWindowCoords, std::string> read = RemoteWindowCoords::parse(text);
    if (!read) {
      say("Skipped a session window's coordinates: " + read.error());
      continue;
    }
    read->relativeOffsetX = read->windowRect.left - frame->left;
    read->relativeOffsetY = read->windowRect.top - frame->top;
    list->push_back(*read);
  }
  co_return EdgeRect{frame->left, frame->top, frame->right, frame->bottom};
}

const RemoteWindowCoords* findRemoteCoords(const std::vector<RemoteWindowCoords>& list, double x, double y) {
  for (const RemoteWindowCoords& coords : list) {
    const double width = coords.windowRect.right - coords.windowRect.left;
    const double height = coords.windowRect.bottom - coords.windowRect.top;
    if (x >= coords.relativeOffsetX && x <= coords.relativeOffsetX + width && y >= coords.relativeOffsetY &&
        y <= coords.relativeOffsetY + height) {
      return &coords;
    }
  }
  return nullptr;
}

bool isInWindowFrame(const EdgeRect& frame, double x, double y) {
  return x >= 0 && x <= frame.right - frame.left && y >= 0 && y <= frame.bottom - frame.top;
}

}  // namespace velmora::ui::models

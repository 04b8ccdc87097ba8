#pragma once
// The incoming-links plug-in: the link of the app's URI scheme the process was opened with, and the links and
// argument lists that reach the running app later (a second start of the app hands its arguments to the running
// one). The host fills it; the UI reads the first and listens to the rest. UI thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/platform/ui_engine/plugin.hpp"
#include "velmora/platform/ui_engine/runtime.hpp"
#include "velmora/ui/runtime/observable.hpp"

namespace velmora::platform::ui_engine {

// One arrival: the arguments of a later start of the app (empty: a plain re-open).
struct IncomingLink {
  std::vector<std::string> arguments;
};

class IncomingLinksPlugin final : public Plugin {
 public:
  PluginKind kind() const override { return PluginKind::kIncomingLinks; }

  // The first argument that names a link of a URI scheme ("scheme:..."), if the process was started with one.
  const std::optional<std::string>& initial_link() const { return initial_; }
  void set_initial_link(std::optional<std::string> link) { initial_ = std::move(link); }

  // Delivers to every listener, in the order they subscribed.
  void deliver(const IncomingLink& link);
  [[nodiscard]] runtime::Subscription listen(std::function<void(const IncomingLink&)> listener);

 private:
  std::optional<std::string> initial_;
  std::vector<std::pair<int, std::function<void(const IncomingLink&)>>> listeners_;
  int next_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~IncomingLinksPlugin() override { *alive_ = false; }
};

// True for a text of the form "scheme:rest" whose scheme is letters, digits, '+', '-' or '.' after a letter.
bool looks_like_uri(const std::string& text);

}  // namespace velmora::platform::ui_engine

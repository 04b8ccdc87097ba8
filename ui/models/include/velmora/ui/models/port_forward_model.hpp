#pragma once
// The rules page of a port-forward session: the peer's stored rules (read from the peer's configuration, where
// the core keeps them), the add row with its three fields, the delete button of each rule, and the "New RDP"
// button of an RDP session. The core stores and starts a rule; the page only reads the list again after each change.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/result.hpp"
#include "velmora/ui/bridge/session_id.hpp"
#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

struct PortForwardRule {
  int32_t localPort = 0;
  std::string remoteHost;
  int32_t remotePort = 0;
  friend bool operator==(const PortForwardRule&, const PortForwardRule&) = default;
};

// The rules of a peer's stored configuration (the JSON text of main_get_peer_sync): its "port_forwards", a list of
// [local port, remote host, remote port] with both ports within 0-65535. Refused when the text is no object or has
// no such list; an entry of another shape is left out, and when `skipped` is given, its reason is added there (one
// bad entry in the file does not hide the others).
velmora::Result<std::vector<PortForwardRule>, std::string> decodePortForwards(
    std::string_view peerJson, std::vector<std::string>* skipped = nullptr);

// A port field of the add row as a number: decimal digits with an optional sign and blanks around them, within
// the signed 32-bit range; none otherwise.
std::optional<int32_t> parsePortField(std::string_view text);

class PortForwardModel {
 public:
  PortForwardModel(SessionContext& context, bridge::SessionId sessionId, std::string peerId);
  PortForwardModel(const PortForwardModel&) = delete;
  PortForwardModel& operator=(const PortForwardModel&) = delete;

  // The add row's fields, as typed.
  std::string localPortField;
  std::string remoteHostField;
  std::string remotePortField;

  // The stored rules as last read; empty (with the reason logged) when the stored configuration has no readable list.
  const std::vector<PortForwardRule>& rules() const { return rules_; }
  // Reads the stored rules again.
  void reload();
  // The add row's button: sent only when both ports parse and the host is empty or more than blanks (trimmed;
  // "localhost" when empty). Once the core answered, the rules are read again and, when it added the rule, the
  // fields are cleared; when it refused, its error is kept in `addError()` and the fields stay for a correction.
  // False when the row was not sent.
  runtime::Task<bool> add();
  // The core's answer to the last add that it refused; empty after an add that it took.
  const std::string& addError() const { return add_error_; }
  // A rule row's delete button.
  runtime::Task<void> remove(int32_t localPort);
  // The "New RDP" button of an RDP session's page.
  runtime::Task<void> newRdp();

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

 private:
  void log(const std::string& line) const { context_.debug("[PortForward] " + line); }

  SessionContext& context_;
  bridge::SessionId session_id_;
  std::string peer_id_;
  std::vector<PortForwardRule> rules_;
  std::string add_error_;
  runtime::Observable<uint64_t> changes_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models

#pragma once
// The requests the local user answers: the one pending incoming pairing, the one pending controller re-approval
// and the table of device-authorisation requests; their views and the decisions applied to them.
//
// The core's connection handling fills the requests (with the decision awaiting) and reads the decisions back;
// this side only shows them and records decisions. Instants are of the monotonic clock of the caller's `Clock`.
//
// Lock order: policy lock (device_auth) before the controller-request lock. Threads: any.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/console_session/console_session.hpp"
#include "service/device_auth/device_grants.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/base/marked_mutex.hpp"

namespace service::pairing {

using velmora::async::MonoTime;

enum class Decision { Awaiting, Allowed, Refused };

// A controller request and a device request can be answered while fewer than this have passed since created.
inline constexpr std::chrono::seconds kRequestWindow{90};

struct PairingRequest {
  std::optional<std::string> id;  // none: nothing pending
  std::string address;
  std::string code;
  MonoTime deadline{};  // answerable strictly before it
  Decision decision = Decision::Awaiting;
};

struct ControllerRequest {
  std::optional<std::string> id;  // begins with "controller-"; none: nothing pending
  std::string account;
  std::string controller_key;
  std::string address;
  MonoTime created{};
  std::uint64_t revision = 0;  // the account policy's revision when the request was made
  Decision decision = Decision::Awaiting;
};

struct DeviceAuthRequest {
  std::string name;
  std::string account;
  std::string code;
  MonoTime created{};
  Decision decision = Decision::Awaiting;
  std::string address;   // not shown
  std::string identity;  // not shown
};

// Iterated in the order the entries were added.
using DeviceAuthTable = std::vector<std::pair<std::string, DeviceAuthRequest>>;

velmora::MarkedMutex<PairingRequest>& pairing_lock();
velmora::MarkedMutex<ControllerRequest>& controller_request_lock();
velmora::MarkedMutex<DeviceAuthTable>& device_request_lock();

inline constexpr std::string_view kPairingExpired = "配对请求已失效";

// "null", or {"address","code","id","remaining"} of the pending pairing while it can be answered.
std::string pairing_pending_request_json(MonoTime now);
// Records the decision {"id","allow"} (or [id, allow]; other members ignored) on the pending pairing. Nothing on
// success, else the refusal text.
std::optional<std::string> apply_pairing_decision(std::string_view text, MonoTime now);

// The text is JSON, an object, and its "id" is a text beginning with "controller-".
bool is_controller_decision(std::string_view text);
// Records a decision on the controller request after the console-desktop check's outcome, the policy's revision
// and the allowed-account gate agree. Takes the policy lock, then the controller-request lock.
std::optional<std::string> apply_controller_pairing_decision(
    const device_auth::Confirmation& confirmation, std::string_view text, MonoTime now,
    console_session::ConsoleSession& session = console_session::console_session());

// The re-approval view of the controller request for the console user, or none.
std::optional<std::string> controller_reapproval_pending_json(
    MonoTime now, console_session::ConsoleSession& session = console_session::console_session());
// The first awaiting device request's view, or "null"; removes entries 90 s old or older.
std::string device_incoming_pending_json(MonoTime now);

// The decision record as the pairing readers take it (the fuzz target's entry): id and allow.
struct DecisionRecord {
  std::string id;
  bool allow = false;
};
velmora::Result<DecisionRecord, std::string> parse_decision(std::string_view text, bool ignore_unknown);

}  // namespace service::pairing

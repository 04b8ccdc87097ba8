/*
 * Keeps three lock-guarded slots of requests, renders them as JSON for the local user and writes
 * the user's decision into two of them. Text goes through parse_decision before a slot is locked,
 * so malformed input is refused without touching shared state. A view and its decision test the
 * same id, time and Awaiting conditions, each under the slot's lock and against the caller's
 * `now`. A decision is written once: leaving Awaiting hides the request and makes a second answer
 * fail.
 */
#include "service/pairing/pairing_requests.hpp"

#include "service/device_auth/allowed_accounts.hpp"
#include "service/device_auth/controller_policy.hpp"
#include "service/device_auth/json_records.hpp"
#include "service/ipc/json.hpp"
#include "service/platform_console/console_user.hpp"
#include "velmora/base/quoted_text.hpp"

namespace service::pairing {

namespace {

namespace json = service::ipc::json;

constexpr std::string_view kDecisionInvalid = "确认信息不正确";
constexpr std::string_view kControllerTextTooLong = "确认信息无效";
constexpr std::string_view kControllerExpired = "请求已过期";
// Shared by three refusals: another account confirmed, the account gate said no, or the policy
// revision moved.
constexpr std::string_view kAccessChanged = "接入状态已变化，请重新连接";
constexpr std::string_view kControllerPrefix = "controller-";

// Time passed since `created`; an instant later than now counts as none passed.
std::chrono::steady_clock::duration elapsed(MonoTime created, MonoTime now) {
  // Without the clamp a request created 10 s ahead of now would show 100 s remaining, more than
  // the window; with it the view says 90.
  return created > now ? std::chrono::steady_clock::duration::zero() : now - created;
}

bool fresh(MonoTime created, MonoTime now) { return elapsed(created, now) < kRequestWindow; }

// Writes text values only, so callers append numbers and booleans by hand. The name and the value
// are both escaped.
void member(std::string& out, std::string_view name, std::string_view text, bool first = false) {
  if (!first) out += ',';
  velmora::append_json_string(out, name);
  out += ':';
  velmora::append_json_string(out, text);
}

}  // namespace

// A function static is built on first use, thread-safely, and every caller gets the same slot.
velmora::MarkedMutex<PairingRequest>& pairing_lock() {
  static velmora::MarkedMutex<PairingRequest> lock;
  return lock;
}
velmora::MarkedMutex<ControllerRequest>& controller_request_lock() {
  static velmora::MarkedMutex<ControllerRequest> lock;
  return lock;
}
velmora::MarkedMutex<DeviceAuthTable>& device_request_lock() {
  static velmora::MarkedMutex<DeviceAuthTable> lock;
  return lock;
}

// `ignore_unknown` separates the two callers: pairing decisions tolerate extra members, controller
// decisions refuse them.
velmora::Result<DecisionRecord, std::string> parse_decision(std::string_view text, bool ignore_unknown) {
  auto value = json::parse(text);
  if (!value) return velmora::err(value.error().message);
  DecisionRecord decision;
  auto r = device_auth::detail::read_record(*value, "Decision", {"id", "allow"}, ignore_unknown,
                                            [&](std::size_t i, const json::Value& v) {
                                              // `i` is the position in {"id", "allow"}, so the two
                                              // must keep the same order; a name added to that
                                              // list would fall into the bool branch.
                                              return i == 0 ? device_auth::detail::take_text(v, decision.id)
                                                            : device_auth::detail::take_bool(v, decision.allow);
                                            });
  if (!r) return velmora::err(r.error());
  return decision;
}

std::string pairing_pending_request_json(MonoTime now) {
  auto request = pairing_lock().lock();
  if (!request) return "null";
  if (!(*request)->id || !(now < (*request)->deadline) || (*request)->decision != Decision::Awaiting) return "null";
  // Truncates to whole seconds: 999 ms left is shown as 0 while the request can still be answered.
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>((*request)->deadline - now).count();
  std::string out = "{";
  member(out, "address", (*request)->address, true);
  member(out, "code", (*request)->code);
  member(out, "id", *(*request)->id);
  out += ",\"remaining\":" + std::to_string(remaining) + "}";
  return out;
}

std::optional<std::string> apply_pairing_decision(std::string_view text, MonoTime now) {
  auto decision = parse_decision(text, true);
  // The reader's own message is dropped for a fixed text here, whereas the controller path returns
  // it as it is.
  if (!decision) return std::string(kDecisionInvalid);
  auto request = pairing_lock().lock();
  if (!request) return std::string(kPairingExpired);
  PairingRequest& pending = **request;
  // Comparing ids keeps an answer meant for an earlier request from landing on the one that
  // replaced it.
  if (!pending.id || *pending.id != decision->id || !(now < pending.deadline) || pending.decision != Decision::Awaiting) {
    return std::string(kPairingExpired);
  }
  pending.decision = decision->allow ? Decision::Allowed : Decision::Refused;
  return std::nullopt;
}

// Looks at the shape of the id only: no lock is taken, `allow` is not examined, and the array form
// gives false even though parse_decision reads it.
bool is_controller_decision(std::string_view text) {
  auto value = json::parse(text);
  if (!value || value->kind != json::Kind::Object) return false;
  // The member a reader would take: the last of its name.
  const json::Value* id = nullptr;
  for (const auto& [name, v] : value->members) {
    if (name == "id") id = &v;
  }
  return id != nullptr && id->kind == json::Kind::String && id->text.starts_with(kControllerPrefix);
}

std::optional<std::string> apply_controller_pairing_decision(const device_auth::Confirmation& confirmation,
                                                              std::string_view text, MonoTime now,
                                                              console_session::ConsoleSession& session) {
  if (!confirmation) return confirmation.error();
  // Counts bytes, not characters: 256 pass, 257 are refused before parsing.
  if (text.size() > 256) return std::string(kControllerTextTooLong);
  auto decision = parse_decision(text, false);
  if (!decision) return decision.error();
  // Held until return, so code that changes the policy under this lock cannot raise the revision
  // between the comparison below and the recorded decision.
  auto policy_guard = device_auth::policy_lock().lock();
  if (!policy_guard) return std::string(device_auth::kAuthorisationUnavailable);
  auto request = controller_request_lock().lock();
  if (!request) return std::string(device_auth::kAuthorisationUnavailable);
  ControllerRequest& pending = **request;
  if (!pending.id || *pending.id != decision->id || !fresh(pending.created, now) ||
      pending.decision != Decision::Awaiting) {
    return std::string(kControllerExpired);
  }
  // The confirmed account must be the one the request was made for, and the gate is asked again
  // now because access may have changed since then.
  if (*confirmation != pending.account || !device_auth::is_account_allowed_after_setup(pending.account, session)) {
    return std::string(kAccessChanged);
  }
  auto policy = device_auth::load_controller_policy(device_auth::controller_policy_path(pending.account));
  if (!policy) return policy.error();
  // A request made at revision 0 is refused once the saved policy stands at 1, even if its account
  // is still allowed.
  if (policy->revision != pending.revision) return std::string(kAccessChanged);
  pending.decision = decision->allow ? Decision::Allowed : Decision::Refused;
  return std::nullopt;
}

// Takes only the request lock and does not compare the policy revision, so a request shown here
// can still be refused when it is answered.
std::optional<std::string> controller_reapproval_pending_json(MonoTime now, console_session::ConsoleSession& session) {
  auto request = controller_request_lock().lock();
  if (!request) return std::nullopt;
  auto console = platform_console::console_user_name(session);
  // Two cases end here: the console lookup failed, or it succeeded with no user.
  if (!console || !*console) return std::nullopt;
  const ControllerRequest& pending = **request;
  if (!pending.id || pending.account != **console || !fresh(pending.created, now) ||
      pending.decision != Decision::Awaiting) {
    return std::nullopt;
  }
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(kRequestWindow - elapsed(pending.created, now));
  std::string out = "{";
  member(out, "address", pending.address, true);
  member(out, "code", "");
  member(out, "id", *pending.id);
  member(out, "kind", "controller-reapproval");
  out += ",\"legacy\":";
  out += pending.controller_key.empty() ? "true" : "false";
  // A fresh request has time left, so the 0 is only a floor. 10.5 s after creation 79.5 s are
  // left, shown as 79.
  out += ",\"remaining\":" + std::to_string(std::max<std::int64_t>(0, left.count())) + "}";
  return out;
}

std::string device_incoming_pending_json(MonoTime now) {
  auto table = device_request_lock().lock();
  if (!table) return "null";
  // Runs before the search so that an expired entry is never shown. Decided entries go by age too,
  // not on being decided.
  std::erase_if(**table, [&](const auto& entry) { return !fresh(entry.second.created, now); });
  for (const auto& [id, request] : **table) {
    if (request.decision != Decision::Awaiting) continue;
    std::string out = "{";
    member(out, "account", request.account, true);
    member(out, "code", request.code);
    member(out, "id", id);
    member(out, "name", request.name);
    out += '}';
    return out;
  }
  return "null";
}

}  // namespace service::pairing

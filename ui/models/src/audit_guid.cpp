// The audit GUID of a connection: when the peer information arrives, the session asks the audit server for the
// GUID under which the connection is recorded, and hands it to the core (which later files the end-of-connection
// note under it). A few attempts with short pauses, stopped as soon as the connection is another one.

#include <array>

#include "velmora/ui/models/ffi_model.hpp"
#include "velmora/ui/models/session_ffi.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "velmora/base/percent_encoding.hpp"

namespace velmora::ui::models {

namespace {

using bridge::SessionId;

constexpr int kAuditAttempts = 6;
// The pause after attempts 1 to 5.
constexpr std::array<int, kAuditAttempts - 1> kAuditPauseSeconds{1, 1, 2, 2, 3};

// The values are ids the core gave; anything beyond the unreserved characters is escaped so that no value can add a
// parameter or change the path.
std::string query_value(std::string_view text) { return velmora::percent_encode(text, velmora::kUriUnreserved); }

}  // namespace

int auditConnTypeCode(ConnType type) {
  switch (type) {
    case ConnType::defaultConn: return 0;
    case ConnType::fileTransfer: return 1;
    case ConnType::portForward:
    case ConnType::rdp: return 2;
    case ConnType::viewCamera: return 3;
    case ConnType::terminal: return 4;
  }
  return 0;
}

runtime::Task<void> FfiModel::queryAuditGuid(std::string peerId) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  const SessionId sid(session_id_);
  auto failed = [this](const std::string& error) { log("Error in _queryAuditGuid: " + error); };
  auto disabled = core->isDisableAccount();
  if (!disabled) co_return failed(disabled.error().message);
  if (*disabled) co_return;
  auto server = core->sessionGetAuditServerSync(sid, "conn/active");
  if (!server) co_return failed(server.error().message);
  if (server->empty()) co_return;
  auto ask = core->mainGetLocalOption("allow-ask-for-note");
  if (!ask) co_return failed(ask.error().message);
  if (*ask != "Y") co_return;

  auto guid = core->sessionGetAuditGuid(sid);
  if (!guid) co_return failed(guid.error().message);
  if (!guid->empty()) {
    log("Get cached audit GUID");
    co_return;
  }
  server = core->sessionGetAuditServerSync(sid, "conn/active");
  if (!server) co_return failed(server.error().message);
  if (server->empty()) co_return;
  auto conn_session = core->sessionGetConnSessionId(sid);
  if (!conn_session) co_return failed(conn_session.error().message);
  const std::string first_session = *conn_session;
  const int code = auditConnTypeCode(connType());
  common::DialogEnvironment& env = context_.dialogs;
  if (!env.http) co_return failed("no HTTP service");

  for (int attempt = 1; attempt <= kAuditAttempts; ++attempt) {
    auto now_session = core->sessionGetConnSessionId(sid);
    if (!now_session) co_return failed(now_session.error().message);
    if (*now_session != first_session) {
      log("connSessionId changed, stopping audit GUID query");
      co_return;
    }
    log("Querying audit GUID, attempt " + std::to_string(attempt) + "/" + std::to_string(kAuditAttempts));
    const std::string url = *server + "?id=" + query_value(peerId) + "&session_id=" + query_value(first_session) +
                            "&conn_type=" + std::to_string(code);
    common::HttpHeaders headers{{"Authorization", "Bearer " + env.accessToken()}, {"Content-Type", "application/json"}};
    auto response = co_await env.http("GET", url, "", std::move(headers));
    if (!response) {
      log("Error querying audit GUID (attempt " + std::to_string(attempt) + "): " + response.error());
    } else if (response->status != 200) {
      log("Failed to query audit GUID. Status: " + std::to_string(response->status) + ", Body: " + response->body);
      co_return;
    } else {
      const Json decoded = Json::parse(response->body, nullptr, false);
      if (decoded.is_discarded()) {
        log("Error querying audit GUID (attempt " + std::to_string(attempt) + "): the answer is not JSON");
      } else if (decoded.is_string() && !decoded.get<std::string>().empty()) {
        (void)co_await core->sessionSetAuditGuid(sid, decoded.get<std::string>());
        log("Successfully retrieved audit GUID");
        co_return;
      }
    }
    if (attempt < kAuditAttempts) {
      co_await runtime::sleep_for(context_.scheduler,
                                  std::chrono::seconds(kAuditPauseSeconds[static_cast<std::size_t>(attempt - 1)]));
    }
  }
  log("Failed to retrieve audit GUID after " + std::to_string(kAuditAttempts) + " attempts");
}

}  // namespace velmora::ui::models

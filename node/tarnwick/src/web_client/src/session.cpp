#include "tarnwick/web_client/session.hpp"

#include <ctime>
#include <cstdio>

#include "tarnwick/portal/api_services.hpp"
#include "tarnwick/proto/conversions.hpp"
#include "tarnwick/rpc/rpc_error.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"
#include "web.svc.hpp"

namespace tarnwick::web_client {

namespace {

constexpr const char* kCoreTarget = "CORE";

::common::UUID uuid_of(const common::Uuid& id) {
  proto::Uuid16 bytes{};
  std::copy(id.bytes.begin(), id.bytes.end(), bytes.begin());
  return proto::uuid_message(bytes);
}

std::string two(long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02ld", v);
  return buf;
}

// What one heartbeat task keeps from its start to its end.
struct HeartbeatState {
  std::weak_ptr<const WebClientContext> context;
  common::Uuid inst_id;
  std::shared_ptr<proto::RpcClient> client;
  velmora::async::Clock* clock;
};

boost::asio::awaitable<void> heartbeat_loop(HeartbeatState state) {
  ::web::WebServerServiceClient stub(state.client);
  velmora::async::Clock& clock = *state.clock;
  // The ticks lie on a grid from the start; a tick that fell due during a slow call is delivered at once after it.
  velmora::async::MonoTime next = clock.now();
  for (;;) {
    co_await clock.sleep_until(next);
    next += kHeartbeatPeriod;
    std::shared_ptr<const WebClientContext> context = state.context.lock();
    if (!context) co_return;
    const std::vector<common::Uuid> running = context->instance_manager->list_instance_ids();
    ::web::HeartbeatRequest request =
        build_heartbeat_request(*context, state.inst_id, running, report_time(clock.wall_now()));
    proto::BaseController controller;
    auto call = stub.heartbeat(controller, std::move(request));
    auto result = co_await std::move(call);
    if (!result) {
      VELMORA_LOG_ERROR(kCoreTarget, "heartbeat failed: {}", rpc::debug_string(result.error()));
      co_return;
    }
    VELMORA_LOG_DEBUG(kCoreTarget, "heartbeat response: {}", "HeartbeatResponse");
  }
}

}  // namespace

std::string report_time(velmora::async::WallTime when, long utc_offset_seconds) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const long offset_minutes = (utc_offset_seconds >= 0 ? utc_offset_seconds + 30 : utc_offset_seconds - 30) / 60;
  const std::time_t local = static_cast<std::time_t>(secs.count()) + offset_minutes * 60;
  std::tm tm{};
  gmtime_r(&local, &tm);
  char date[96];
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text = date;
  if (nanos != 0) {
    char frac[32];  // room for any long long the compiler cannot rule out
    if (nanos % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    }
    text += frac;
  }
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  text += offset_minutes < 0 ? '-' : '+';
  text += two(magnitude / 60) + ":" + two(magnitude % 60);
  return text;
}

std::string report_time(velmora::async::WallTime when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
  std::tm tm{};
  localtime_r(&t, &tm);
  return report_time(when, tm.tm_gmtoff);
}

::web::HeartbeatRequest build_heartbeat_request(const WebClientContext& context, const common::Uuid& inst_id,
                                                const std::vector<common::Uuid>& running, std::string time) {
  ::web::HeartbeatRequest request;
  *request.mutable_machine_id() = uuid_of(context.machine_id);
  *request.mutable_inst_id() = uuid_of(inst_id);
  request.set_user_token(context.user_token);
  request.set_tarnwick_version(context.version);
  request.set_report_time(std::move(time));
  request.set_hostname(context.hostname);
  for (const common::Uuid& id : running) *request.add_running_network_instances() = uuid_of(id);
  ::web::DeviceOsInfo* os = request.mutable_device_os();
  os->set_os_type(context.device_os.os_type);
  os->set_version(context.device_os.version);
  os->set_distribution(context.device_os.distribution);
  request.set_support_config_source(true);
  return request;
}

WebSession::WebSession(tunnel::TunnelPtr tunnel, std::shared_ptr<const WebClientContext> context,
                       bool serve_services_now)
    : context_(std::move(context)),
      rpc_(std::make_unique<rpc::BidirectRpcManager>(context_->executor, *context_->clock)) {
  rpc_->run_with_tunnel(std::move(tunnel));
  if (serve_services_now) serve_services();
}

WebSession::~WebSession() {
  heartbeat_.reset();
  rpc_.reset();
}

void WebSession::serve_services() {
  if (services_registered_.exchange(true)) return;
  portal::register_api_services(context_->instance_manager, *rpc_->server().registry(), context_->executor,
                                context_->hooks);
}

std::shared_ptr<proto::RpcClient> WebSession::server_client() {
  return std::make_shared<rpc::ScopedRpcClient>(rpc_->client().scoped(1, 1, ""));
}

boost::asio::awaitable<void> WebSession::start_heartbeat() {
  if (heartbeat_started_.exchange(true)) co_return;
  inst_id_ = common::Uuid::new_v4();
  HeartbeatState state{context_, inst_id_, server_client(), context_->clock};
  heartbeat_ = velmora::async::spawn(context_->executor, heartbeat_loop(std::move(state)), "web heartbeat");
  co_return;
}

boost::asio::awaitable<void> WebSession::wait() {
  if (!heartbeat_.valid()) co_return;
  auto endpoint = rpc_->wait();
  auto beats = heartbeat_.join();
  (void)co_await velmora::async::select(std::move(endpoint), std::move(beats));
  heartbeat_.cancel();
}

}  // namespace tarnwick::web_client

#include "tarnwick/upnp/port_mapping.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/upnp/natpmp_client.hpp"
#include "tarnwick/upnp/route_probe.hpp"
#include "velmora/async/select.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::upnp {

namespace asio = boost::asio;
using asio::ip::udp;
using velmora::log::Level;
using velmora::net::Url;

namespace {

constexpr std::string_view kTarget = "tarnwick::common::upnp";

std::mutex settings_mutex;  // guards settings
PortMappingSettings& settings_locked() {
  static PortMappingSettings settings;
  return settings;
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// What a worker could not deliver: it failed or was cancelled.
struct JoinFailure {
  std::string text;
  std::string message() const { return text; }
};

WorkerFault worker_fault(std::string_view worker) {
  std::function<WorkerFault(std::string_view)> fault;
  {
    std::lock_guard lock(settings_mutex);
    fault = settings_locked().worker_fault;
  }
  return fault ? fault(worker) : WorkerFault::None;
}

// Runs `job` to its end on an io_context of its own on this thread. Nothing when the job threw (its text in
// `failure`); the building error of the io_context as the job's error.
template <class T, class Job>
std::optional<Outcome<T>> run_job_here(std::string_view worker, common::StaticText build_text, Job& job,
                                       std::string& failure) {
  std::optional<asio::io_context> io;
  try {
    if (worker_fault(worker) == WorkerFault::BuildFails) {
      throw std::system_error(std::make_error_code(std::errc::too_many_files_open), "io_context");
    }
    io.emplace(1);
  } catch (const std::system_error& e) {
    return Outcome<T>(velmora::err(common::io_error_with_context(e.code(), build_text)));
  }
  std::optional<Outcome<T>> out;
  const bool dies = worker_fault(worker) == WorkerFault::Dies;
  auto body = [&]() -> asio::awaitable<void> {
    if (dies) throw std::runtime_error("worker ended before its job");
    auto pending = job();
    out.emplace(co_await std::move(pending));
  };
  std::exception_ptr thrown;
  asio::co_spawn(*io, body(), [&](std::exception_ptr e) { thrown = e; });
  io->run();
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      failure = fmt::format("worker {} failed: {}", worker, e.what());
    } catch (...) {
      failure = fmt::format("worker {} failed", worker);
    }
    return std::nullopt;
  }
  if (!out) failure = fmt::format("worker {} was cancelled", worker);
  return out;
}

// One step of the attempts: inline without a namespace name, else on a worker thread whose failure turns into
// `join_text` over it.
template <class T, class Job>
asio::awaitable<Outcome<T>> run_step(bool on_worker, std::string_view worker, common::StaticText build_text,
                                     common::StaticText join_text, Job job) {
  if (!on_worker) {
    auto pending = job();
    co_return co_await std::move(pending);
  }
  // A thread of its own, started from the caller's thread: it works in the caller's network namespace, and a
  // job that hangs holds no slot that other work waits for. An abandoned caller leaves it to run to its end.
  using Delivery = std::pair<std::optional<Outcome<T>>, std::string>;
  auto [sender, receiver] = velmora::async::oneshot<Delivery>();
  std::thread([job = std::move(job), worker = std::string(worker), build_text, sender = std::move(sender)]() mutable {
    std::string failure;
    auto out = run_job_here<T>(worker, build_text, job, failure);
    (void)sender.send(Delivery{std::move(out), std::move(failure)});
  }).detach();
  auto receiving = receiver.recv();
  auto delivered = co_await std::move(receiving);
  if (!delivered) {
    co_return velmora::err(common::join_error_with_context(JoinFailure{"worker ended without a result"}, join_text));
  }
  auto& [out, failure] = *delivered;
  if (!out) co_return velmora::err(common::join_error_with_context(JoinFailure{failure}, join_text));
  co_return std::move(*out);
}

void log_mapping_event(Level level, std::string_view message, const UdpPortMapping& mapping, const Error& error) {
  velmora::log::event(level, kTarget, message,
                      {{"err", error.debug_text()},
                       {"local_listener", mapping.local_listener.as_str()},
                       {"backend", std::string(backend_text(mapping.backend))},
                       {"gateway_external_port", std::to_string(mapping.gateway_external_port)}});
}

void start_renewal(velmora::async::Clock& clock, bool on_worker, UdpPortMapping mapping,
                   velmora::async::OneshotReceiver<std::monostate> stop, const asio::any_io_executor& executor) {
  if (!on_worker) {
    velmora::async::spawn_detached(executor, run_port_mapping_renewal(clock, std::move(mapping), std::move(stop)),
                                   "udp port mapping renewal");
    return;
  }
  // A thread of its own: it lives as long as the mapping, which would hold a slot of a shared pool for good.
  std::thread([&clock, mapping = std::move(mapping), stop = std::move(stop)]() mutable {
    std::optional<asio::io_context> io;
    try {
      if (worker_fault("port_mapping_renew_worker") == WorkerFault::BuildFails) {
        throw std::system_error(std::make_error_code(std::errc::too_many_files_open), "io_context");
      }
      io.emplace(1);
    } catch (const std::system_error& e) {
      velmora::log::event(Level::Error, kTarget, "failed to build runtime for udp port mapping renew task",
                          {{"err", common::io_error_with_context(e.code(), "build runtime for udp port mapping renew task")
                                       .debug_text()},
                           {"runtime_local_listener", mapping.local_listener.as_str()}});
      return;
    }
    asio::co_spawn(*io, run_port_mapping_renewal(clock, std::move(mapping), std::move(stop)), asio::detached);
    io->run();
  }).detach();
}


// An instance whose last search found neither an IGD nor a NAT-PMP gateway does not search again for a while:
// without a gateway every punch listener and cone socket would otherwise wait out the whole search (1 s or more)
// before its STUN query. The answer is kept per instance and per default gateway, so a new network searches at once.
struct NoGatewayAnswer {
  velmora::async::MonoTime until;
  std::optional<asio::ip::address_v4> default_gateway;
};
std::mutex no_gateway_mutex;  // guards no_gateway_answers
std::map<common::Uuid, NoGatewayAnswer> no_gateway_answers;

std::optional<asio::ip::address_v4> current_default_gateway() {
  auto gateway = default_ipv4_gateway();
  if (!gateway) return std::nullopt;
  return *gateway;
}

// True while a recent search of this instance found no gateway behind the same default route. Drops this
// instance's answer once it has run out; only its own, because each instance keeps time by its own clock (a
// manual clock in tests reads far from the machine's, so one instance's now says nothing of another's answer).
bool recently_found_no_gateway(const global_ctx::GlobalCtx& ctx, const std::optional<asio::ip::address_v4>& gateway) {
  const auto now = ctx.clock().now();
  std::lock_guard lock(no_gateway_mutex);
  const auto found = no_gateway_answers.find(ctx.id());
  if (found == no_gateway_answers.end()) return false;
  if (found->second.until <= now) {
    no_gateway_answers.erase(found);
    return false;
  }
  return found->second.default_gateway == gateway;
}

void remember_no_gateway(const global_ctx::GlobalCtx& ctx, std::optional<asio::ip::address_v4> gateway,
                         velmora::async::Duration memory) {
  if (memory <= velmora::async::Duration::zero()) return;
  std::lock_guard lock(no_gateway_mutex);
  no_gateway_answers[ctx.id()] = NoGatewayAnswer{ctx.clock().now() + memory, gateway};
}

// The refusals that the NAT-PMP exchanges of one instance share while its attempts run (natpmp_refusals.hpp). An
// instance without an attempt under way keeps none: a refusal counts for a second only.
std::mutex refusal_boards_mutex;  // guards refusal_boards
std::map<common::Uuid, std::weak_ptr<NatPmpRefusals>> refusal_boards;

std::shared_ptr<NatPmpRefusals> natpmp_refusals_of(const global_ctx::GlobalCtx& ctx) {
  std::lock_guard lock(refusal_boards_mutex);
  std::erase_if(refusal_boards, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = refusal_boards[ctx.id()];
  auto board = slot.lock();
  if (!board) {
    board = std::make_shared<NatPmpRefusals>();
    slot = board;
  }
  return board;
}

// The IGD search ran and nobody answered it (not a socket fault or a worker that died).
bool igd_search_unanswered(const Error& error) {
  const auto* igd = error.find_source<IgdError>();
  return igd != nullptr && igd->kind == IgdError::Kind::NoGateway;
}

// NAT-PMP could not be used for a reason of the network (no default route, no or a refusing answer), not for a
// fault of this host (the routing table unreadable, a socket that could not be opened or sent from).
bool natpmp_unusable(const Error& error) {
  const auto* natpmp = error.find_source<NatPmpError>();
  if (natpmp == nullptr) return true;
  return natpmp->kind != NatPmpError::Kind::RouteRead && natpmp->kind != NatPmpError::Kind::SocketOpen &&
         natpmp->kind != NatPmpError::Kind::Send;
}

}  // namespace

std::string_view backend_text(const PortMappingBackend& backend) {
  return std::holds_alternative<IgdBackend>(backend) ? "igd" : "nat-pmp";
}

void set_port_mapping_settings(PortMappingSettings settings) {
  std::lock_guard lock(settings_mutex);
  settings_locked() = std::move(settings);
}

PortMappingSettings port_mapping_settings() {
  std::lock_guard lock(settings_mutex);
  return settings_locked();
}

// ---- renewal -------------------------------------------------------------------------------------------------

asio::awaitable<Outcome<void>> renew_mapping(velmora::async::Clock& clock, UdpPortMapping& mapping) {
  const auto context = fmt::format("renew udp port mapping {}", mapping.local_listener.as_str());
  if (const auto* igd = std::get_if<IgdBackend>(&mapping.backend)) {
    auto adding = add_port_mapping(igd->gateway, mapping.gateway_external_port, mapping.local_addr,
                                   kMappingLeaseSeconds, kMappingDescription);
    auto added = co_await std::move(adding);
    if (!added) co_return velmora::err(common::igd_mapping_error_with_context_2(added.error(), context));
    co_return Outcome<void>{};
  }
  const auto gateway = std::get<NatPmpBackend>(mapping.backend).gateway;
  auto requesting = request_natpmp_udp_mapping(clock, gateway, kMappingLeaseSeconds, mapping.local_addr.port(),
                                               mapping.gateway_external_port);
  auto granted = co_await std::move(requesting);
  if (!granted) co_return velmora::err(common::error_with_formatted_context(granted.error(), context));
  mapping.granted_lifetime = granted->lifetime;
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<void>> remove_mapping(velmora::async::Clock& clock, const UdpPortMapping& mapping) {
  const auto context = fmt::format("remove udp port mapping {}", mapping.local_listener.as_str());
  if (const auto* igd = std::get_if<IgdBackend>(&mapping.backend)) {
    auto deleting = delete_port_mapping(igd->gateway, mapping.gateway_external_port);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return velmora::err(common::igd_mapping_error_with_context(deleted.error(), context));
    co_return Outcome<void>{};
  }
  const auto gateway = std::get<NatPmpBackend>(mapping.backend).gateway;
  auto requesting =
      request_natpmp_udp_mapping(clock, gateway, 0, mapping.local_addr.port(), mapping.gateway_external_port);
  auto granted = co_await std::move(requesting);
  if (!granted) co_return velmora::err(common::error_with_formatted_context(granted.error(), context));
  co_return Outcome<void>{};
}

velmora::async::Duration renewal_interval(const UdpPortMapping& mapping) {
  velmora::async::Duration interval = kRenewalInterval;
  if (mapping.granted_lifetime) {
    const velmora::async::Duration half = std::chrono::milliseconds(std::uint64_t{*mapping.granted_lifetime} * 500);
    interval = std::max<velmora::async::Duration>(std::min(interval, half), std::chrono::seconds(2));
  }
  return interval;
}

asio::awaitable<void> run_port_mapping_renewal(velmora::async::Clock& clock, UdpPortMapping mapping,
                                               velmora::async::OneshotReceiver<std::monostate> stop) {
  for (;;) {
    auto stopped = stop.recv();
    auto sleeping = clock.sleep_for(renewal_interval(mapping));
    auto racing = velmora::async::select(std::move(stopped), std::move(sleeping));
    auto first = co_await std::move(racing);
    if (first.index() == 0) break;
    auto renewing = renew_mapping(clock, mapping);
    auto renewed = co_await std::move(renewing);
    if (!renewed) log_mapping_event(Level::Warn, "failed to renew udp port mapping", mapping, renewed.error());
  }
  auto removing = remove_mapping(clock, mapping);
  auto removed = co_await std::move(removing);
  if (!removed) log_mapping_event(Level::Debug, "failed to remove udp port mapping", mapping, removed.error());
}

void UdpPortMappingLease::release() {
  if (!stop_) return;
  (void)stop_->send(std::monostate{});
  stop_.reset();
}

std::string UdpPortMappingLease::debug_text() const {
  return fmt::format("UdpPortMappingLease {{ backend: \"{}\", gateway_external_port: {} }}", backend_,
                     gateway_external_port_);
}

// ---- the jobs ------------------------------------------------------------------------------------------------

asio::awaitable<Outcome<std::pair<IgdGateway, udp::endpoint>>> discover_igd_gateway(Url listener,
                                                                                    IgdSearchSettings search) {
  auto searching = search_igd_gateway(search);
  auto found = co_await std::move(searching);
  if (!found) {
    co_return velmora::err(common::igd_search_error_with_context(
        found.error(), fmt::format("search igd gateway for {}", listener.as_str())));
  }
  auto local = probe_gateway_local_addr(listener, found->address);
  if (!local) co_return velmora::err(local.error());
  co_return std::make_pair(std::move(*found), *local);
}

asio::awaitable<Outcome<UdpPortMapping>> establish_igd_mapping(Url listener,
                                                               IgdGateway gateway, udp::endpoint local_addr) {
  const auto context = fmt::format("map udp socket for {} via gateway {}", listener.as_str(), gateway_text(gateway));
  std::uint16_t external_port = 0;
  auto any_port = add_any_port_mapping(gateway, local_addr, kMappingLeaseSeconds, kMappingDescription);
  auto granted = co_await std::move(any_port);
  if (granted) {
    external_port = *granted;
  } else if (granted.error().refusal()) {
    co_return velmora::err(common::igd_mapping_error_with_context_2(granted.error(), context));
  } else {
    velmora::log::event(Level::Debug, kTarget, "igd any-port udp mapping failed, retry with same-port mapping",
                        {{"err", granted.error().message()},
                         {"local_listener", listener.as_str()},
                         {"gateway", gateway_text(gateway)},
                         {"local_addr", endpoint_text(local_addr)}});
    auto same_port = add_port_mapping(gateway, local_addr.port(), local_addr, kMappingLeaseSeconds,
                                      kMappingDescription);
    auto added = co_await std::move(same_port);
    if (!added) {
      auto both = common::format_error("igd udp mapping failed for {}: any-port error: {}; same-port error: {}",
                                       listener.as_str(), granted.error().message(), added.error().message());
      co_return velmora::err(common::error_with_formatted_context(both, context));
    }
    external_port = local_addr.port();
  }
  co_return UdpPortMapping{std::move(listener), IgdBackend{std::move(gateway)}, local_addr, external_port, std::nullopt};
}

asio::awaitable<Outcome<std::pair<asio::ip::address_v4, udp::endpoint>>> discover_natpmp_gateway(Url listener) {
  auto gateway = default_ipv4_gateway();
  if (!gateway) co_return velmora::err(common::natpmp_client_create_error(gateway.error()));
  auto local = probe_gateway_local_addr(listener, udp::endpoint(*gateway, kNatPmpPort));
  if (!local) co_return velmora::err(local.error());
  co_return std::make_pair(*gateway, *local);
}

asio::awaitable<Outcome<UdpPortMapping>> establish_natpmp_mapping(velmora::async::Clock& clock,
                                                                  udp::endpoint local_addr, Url listener,
                                                                  asio::ip::address_v4 gateway,
                                                                  std::shared_ptr<NatPmpRefusals> refusals) {
  const auto private_port = local_addr.port();
  auto any_port = request_natpmp_udp_mapping(clock, gateway, kMappingLeaseSeconds, private_port, 0, refusals);
  auto granted = co_await std::move(any_port);
  if (!granted) {
    velmora::log::event(Level::Debug, kTarget, "nat-pmp any-port udp mapping failed, retry with same-port mapping",
                        {{"any_port_err", granted.error().debug_text()},
                         {"local_listener", listener.as_str()},
                         {"gateway", gateway.to_string()},
                         {"local_addr", endpoint_text(local_addr)}});
    auto same_port = request_natpmp_udp_mapping(clock, gateway, kMappingLeaseSeconds, private_port, private_port,
                                                refusals);
    auto second = co_await std::move(same_port);
    if (!second) {
      auto both = common::format_error("nat-pmp udp mapping failed for {}: any-port error: {}; same-port error: {}",
                                       listener.as_str(), granted.error().message(), second.error().message());
      co_return velmora::err(common::error_with_formatted_context(
          both, fmt::format("map udp socket for {} via nat-pmp gateway {}", listener.as_str(), gateway.to_string())));
    }
    granted = std::move(second);
  }
  co_return UdpPortMapping{std::move(listener), NatPmpBackend{gateway}, local_addr, granted->public_port,
                           granted->lifetime};
}

// ---- orchestration -------------------------------------------------------------------------------------------

bool listener_eligible(const Url& listener) {
  if (listener.scheme() != "udp") return false;
  const auto host = listener_ipv4_host(listener);
  if (!host) return false;
  const auto b = host->to_bytes();
  if (b[0] == 127 || *host == asio::ip::address_v4::broadcast()) return false;
  if (host->is_unspecified()) return true;
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254);
}

asio::awaitable<Outcome<std::optional<UdpPortMappingLease>>> establish_udp_port_mapping(
    std::shared_ptr<global_ctx::GlobalCtx> ctx, Url listener) {
  if (ctx->get_flags().disable_upnp() || !listener_eligible(listener)) {
    co_return std::optional<UdpPortMappingLease>{};
  }
  auto& clock = ctx->clock();
  const bool on_worker = ctx->net_ns().has_value();
  const auto settings = port_mapping_settings();
  const auto search = settings.search;
  const auto url = listener.as_str();
  const auto default_gateway = current_default_gateway();
  if (recently_found_no_gateway(*ctx, default_gateway)) {
    velmora::log::event(Level::Debug, kTarget, "no gateway answered a recent search, udp port mapping skipped",
                        {{"local_listener", url}});
    co_return velmora::err(common::format_error("udp port mapping failed for {}: no gateway answered a recent search",
                                                url));
  }

  // Held for the whole attempt, so that the listeners resolving side by side share what the gateway said.
  const auto refusals = natpmp_refusals_of(*ctx);
  std::optional<UdpPortMapping> mapping;
  Error igd_error = common::error_from_static_text("no igd attempt");
  bool igd_discovery_failed = false;
  auto discovering = run_step<std::pair<IgdGateway, udp::endpoint>>(
      on_worker, "igd_discovery_worker", "build runtime for igd gateway discovery", "join igd gateway discovery task",
      [listener, search] { return discover_igd_gateway(listener, search); });
  auto discovered = co_await std::move(discovering);
  if (!discovered) {
    igd_discovery_failed = true;
    igd_error = discovered.error();
    velmora::log::event(Level::Debug, kTarget, "igd gateway discovery failed, retry with nat-pmp",
                        {{"igd_err", igd_error.debug_text()}, {"local_listener", url}});
  } else {
    auto mapping_step = run_step<UdpPortMapping>(
        on_worker, "igd_mapping_worker", "build runtime for igd mapping establishment",
        "join igd mapping establishment task",
        [listener, gateway = discovered->first, local = discovered->second] {
          return establish_igd_mapping(listener, gateway, local);
        });
    auto mapped = co_await std::move(mapping_step);
    if (mapped) {
      mapping = std::move(*mapped);
    } else {
      igd_error = mapped.error();
      velmora::log::event(Level::Debug, kTarget, "igd udp port mapping failed, retry with nat-pmp",
                          {{"igd_err", igd_error.debug_text()}, {"local_listener", url}});
    }
  }

  if (!mapping) {
    const std::string_view igd_kind = igd_discovery_failed ? "igd discovery error" : "igd error";
    auto natpmp_discovering = run_step<std::pair<asio::ip::address_v4, udp::endpoint>>(
        on_worker, "natpmp_discovery_worker", "build runtime for nat-pmp gateway discovery",
        "join nat-pmp gateway discovery task", [listener] { return discover_natpmp_gateway(listener); });
    auto natpmp_found = co_await std::move(natpmp_discovering);
    if (!natpmp_found) {
      if (igd_discovery_failed && igd_search_unanswered(igd_error) && natpmp_unusable(natpmp_found.error())) {
        remember_no_gateway(*ctx, default_gateway, settings.no_gateway_memory);
      }
      co_return velmora::err(common::format_error("udp port mapping failed for {}: {}: {}; nat-pmp discovery error: {}",
                                                  url, igd_kind, igd_error.message(), natpmp_found.error().message()));
    }
    auto natpmp_mapping = run_step<UdpPortMapping>(
        on_worker, "natpmp_mapping_worker", "build runtime for nat-pmp mapping establishment",
        "join nat-pmp mapping establishment task",
        [&clock, listener, gateway = natpmp_found->first, local = natpmp_found->second, refusals] {
          return establish_natpmp_mapping(clock, local, listener, gateway, refusals);
        });
    auto natpmp_mapped = co_await std::move(natpmp_mapping);
    if (!natpmp_mapped) {
      if (igd_discovery_failed && igd_search_unanswered(igd_error) && natpmp_unusable(natpmp_mapped.error())) {
        remember_no_gateway(*ctx, default_gateway, settings.no_gateway_memory);
      }
      co_return velmora::err(common::format_error("udp port mapping failed for {}: {}: {}; nat-pmp error: {}", url,
                                                  igd_kind, igd_error.message(), natpmp_mapped.error().message()));
    }
    mapping = std::move(*natpmp_mapped);
  }

  velmora::log::event(Level::Info, kTarget, "udp port mapping established",
                      {{"local_listener", url},
                       {"backend", std::string(backend_text(mapping->backend))},
                       {"local_addr", endpoint_text(mapping->local_addr)},
                       {"gateway_external_port", std::to_string(mapping->gateway_external_port)}});
  auto [sender, receiver] = velmora::async::oneshot<std::monostate>();
  UdpPortMappingLease lease(std::move(sender), backend_text(mapping->backend), mapping->gateway_external_port);
  auto executor = co_await asio::this_coro::executor;
  start_renewal(clock, on_worker, std::move(*mapping), std::move(receiver), executor);
  co_return std::optional<UdpPortMappingLease>(std::move(lease));
}

asio::awaitable<Outcome<std::pair<udp::endpoint, std::optional<UdpPortMappingLease>>>> resolve_udp_public_addr(
    std::shared_ptr<global_ctx::GlobalCtx> ctx, Url listener, UdpSocketPtr socket) {
  std::optional<UdpPortMappingLease> lease;
  auto establishing = establish_udp_port_mapping(ctx, listener);
  auto established = co_await std::move(establishing);
  if (!established) {
    velmora::log::event(Level::Warn, kTarget,
                        "failed to establish udp port mapping, fallback to stun-only public addr resolution",
                        {{"err", established.error().debug_text()}, {"local_listener", listener.as_str()}});
  } else {
    lease = std::move(*established);
  }
  const auto context = fmt::format("resolve udp public addr for {}", listener.as_str());
  auto collector = ctx->get_stun_info_collector();
  if (!collector) {
    if (lease) lease->release();
    co_return velmora::err(common::common_error_with_formatted_context(common::CommonError(common::CommonError::NotFound{}), context));
  }
  auto querying = collector->get_udp_port_mapping_with_socket(std::move(socket));
  auto mapped = co_await std::move(querying);
  if (!mapped) {
    if (lease) lease->release();
    co_return velmora::err(common::common_error_with_formatted_context(mapped.error(), context));
  }
  const udp::endpoint address = *mapped;
  if (lease) {
    auto mapped_url = Url::parse("udp://" + endpoint_text(address));
    if (mapped_url) {
      ctx->issue_event(global_ctx::event::ListenerPortMappingEstablished{listener, *mapped_url,
                                                                         std::string(lease->backend())});
    }
    velmora::log::event(Level::Info, kTarget, "udp public addr resolved after port mapping",
                        {{"local_listener", listener.as_str()},
                         {"backend", std::string(lease->backend())},
                         {"gateway_external_port", std::to_string(lease->gateway_external_port())},
                         {"stun_mapped_addr", endpoint_text(address)}});
  } else {
    velmora::log::event(Level::Debug, kTarget, "udp public addr resolved without port mapping",
                        {{"local_listener", listener.as_str()}, {"stun_mapped_addr", endpoint_text(address)}});
  }
  co_return std::make_pair(address, std::move(lease));
}

}  // namespace tarnwick::upnp

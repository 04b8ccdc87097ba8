// Calls the management services of a running node through its portal and prints the answers on stdout as one
// JSON object, for the tests that drive real nodes from outside.
//
//   tarnwick_portal_probe tcp://127.0.0.1:15888 peers routes node instances
//
// Calls: peers, routes, node, instances, connectors, acl_stats, whitelist, stats, prometheus, peer_map,
// report_peers, get_logger, tcp_proxy:<domain>, transaction_id (the id of this process's next RPC call). A failed
// call's value is null and its error text is under "errors".
//
// Calls that take a request, written "<call>=<request as protobuf JSON>" (the request may be left out: "<call>"):
// validate, run, retain, collect, delete, instance_config, instance_meta (the instance requests), patch, get_config,
// port_forwards, mapped_listeners, vpn_portal (the queries of one instance), set_logger. The answer's key is the
// call's name.
//
// Exit status: 0 when every call answered, 3 when a call failed (its error text is printed on stderr), 2 for bad
// arguments.

#include <google/protobuf/util/json_util.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "api_config.svc.hpp"
#include "api_instance.svc.hpp"
#include "api_logger.svc.hpp"
#include "api_manage.svc.hpp"
#include "peer_rpc.svc.hpp"
#include "tarnwick/rpc/bidirect.hpp"
#include "tarnwick/tunnel/tcp.hpp"

namespace {

namespace asio = boost::asio;

std::string json_of(const google::protobuf::Message& message) {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(message, &out, options);
  return out;
}

// A JSON string literal of `text` (control characters, quote and backslash escaped).
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The request of a "<call>=<json>" argument; false when the JSON does not read as that request.
template <class Request>
bool request_of(const std::string& json, Request& request) {
  if (json.empty()) return true;
  const auto status = google::protobuf::util::JsonStringToMessage(json, &request);
  if (!status.ok()) std::cerr << status.ToString() << "\n";
  return status.ok();
}

asio::awaitable<int> probe(std::string url_text, std::vector<std::string> calls) {
  auto url = tarnwick::tunnel::Url::parse(url_text);
  if (!url) {
    std::cerr << "bad url: " << url.error() << "\n";
    co_return 2;
  }
  tarnwick::tunnel::TcpTunnelConnector connector(std::move(url).value());
  auto tunnel = co_await connector.connect();
  if (!tunnel) {
    std::cerr << "connect: " << tarnwick::tunnel::display(tunnel.error()) << "\n";
    co_return 3;
  }
  tarnwick::rpc::BidirectRpcManager manager(co_await asio::this_coro::executor);
  manager.run_with_tunnel(std::move(tunnel).value());
  auto client = std::make_shared<tarnwick::rpc::ScopedRpcClient>(manager.client().scoped(0, 0, ""));
  api::instance::PeerManageRpcClient peers(client);
  api::manage::WebClientServiceClient web(client);
  api::instance::ConnectorManageRpcClient connectors(client);
  api::instance::AclManageRpcClient acl(client);
  api::instance::StatsRpcClient stats(client);
  peer_rpc::PeerCenterRpcClient center(client);
  api::config::ConfigRpcClient config(client);
  api::instance::PortForwardManageRpcClient forwards(client);
  api::instance::MappedListenerManageRpcClient mapped(client);
  api::instance::VpnPortalRpcClient portal(client);
  api::logger::LoggerRpcClient logger(client);
  std::string out = "{";
  std::string errors;
  int status = 0;
  for (const auto& argument : calls) {
    const auto equals = argument.find('=');
    const std::string call = argument.substr(0, equals);
    const std::string json = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
    bool bad_request = false;
    std::string text;
    std::optional<tarnwick::proto::RpcError> failure;
    // Reads the argument's request and makes the call with it.
    const auto with = [&]<class Request>(Request request, auto&& send) -> asio::awaitable<void> {
      if (!request_of(json, request)) {
        bad_request = true;
        co_return;
      }
      auto answer = co_await send(std::move(request));
      if (answer) text = json_of(*answer); else failure = answer.error();
    };
    tarnwick::proto::BaseController controller;
    const auto take = [&](const auto& r) {
      if (r) text = json_of(*r); else failure = r.error();
    };
    if (call == "peers") {
      take(co_await peers.list_peer(controller, {}));
    } else if (call == "routes") {
      take(co_await peers.list_route(controller, {}));
    } else if (call == "node") {
      take(co_await peers.show_node_info(controller, {}));
    } else if (call == "instances") {
      take(co_await web.list_network_instance(controller, {}));
    } else if (call == "connectors") {
      take(co_await connectors.list_connector(controller, {}));
    } else if (call == "acl_stats") {
      take(co_await acl.get_acl_stats(controller, {}));
    } else if (call == "whitelist") {
      take(co_await acl.get_whitelist(controller, {}));
    } else if (call == "stats") {
      take(co_await stats.get_stats(controller, {}));
    } else if (call == "prometheus") {
      take(co_await stats.get_prometheus_stats(controller, {}));
    } else if (call == "peer_map") {
      take(co_await center.get_global_peer_map(controller, {}));
    } else if (call == "report_peers") {
      take(co_await center.report_peers(controller, {}));
    } else if (call == "transaction_id") {
      // The id this process's next RPC call would carry.
      text = std::to_string(tarnwick::rpc::next_rpc_transaction_id());
    } else if (call == "get_logger") {
      take(co_await logger.get_logger_config(controller, {}));
    } else if (call == "set_logger") {
      co_await with(api::logger::SetLoggerConfigRequest{},
                    [&](auto r) { return logger.set_logger_config(controller, std::move(r)); });
    } else if (call == "validate") {
      co_await with(api::manage::ValidateConfigRequest{},
                    [&](auto r) { return web.validate_config(controller, std::move(r)); });
    } else if (call == "run") {
      co_await with(api::manage::RunNetworkInstanceRequest{},
                    [&](auto r) { return web.run_network_instance(controller, std::move(r)); });
    } else if (call == "retain") {
      co_await with(api::manage::RetainNetworkInstanceRequest{},
                    [&](auto r) { return web.retain_network_instance(controller, std::move(r)); });
    } else if (call == "collect") {
      co_await with(api::manage::CollectNetworkInfoRequest{},
                    [&](auto r) { return web.collect_network_info(controller, std::move(r)); });
    } else if (call == "delete") {
      co_await with(api::manage::DeleteNetworkInstanceRequest{},
                    [&](auto r) { return web.delete_network_instance(controller, std::move(r)); });
    } else if (call == "instance_config") {
      co_await with(api::manage::GetNetworkInstanceConfigRequest{},
                    [&](auto r) { return web.get_network_instance_config(controller, std::move(r)); });
    } else if (call == "instance_meta") {
      co_await with(api::manage::ListNetworkInstanceMetaRequest{},
                    [&](auto r) { return web.list_network_instance_meta(controller, std::move(r)); });
    } else if (call == "patch") {
      co_await with(api::config::PatchConfigRequest{}, [&](auto r) { return config.patch_config(controller, std::move(r)); });
    } else if (call == "get_config") {
      co_await with(api::config::GetConfigRequest{}, [&](auto r) { return config.get_config(controller, std::move(r)); });
    } else if (call == "port_forwards") {
      co_await with(api::instance::ListPortForwardRequest{},
                    [&](auto r) { return forwards.list_port_forward(controller, std::move(r)); });
    } else if (call == "mapped_listeners") {
      co_await with(api::instance::ListMappedListenerRequest{},
                    [&](auto r) { return mapped.list_mapped_listener(controller, std::move(r)); });
    } else if (call == "vpn_portal") {
      co_await with(api::instance::GetVpnPortalInfoRequest{},
                    [&](auto r) { return portal.get_vpn_portal_info(controller, std::move(r)); });
    } else if (call.starts_with("tcp_proxy:")) {
      // The proxy listings are registered under the proxy kind as the domain.
      const std::string domain = call.substr(10);
      auto scoped = std::make_shared<tarnwick::rpc::ScopedRpcClient>(manager.client().scoped(0, 0, domain));
      api::instance::TcpProxyRpcClient proxy(scoped, domain);
      take(co_await proxy.list_tcp_proxy_entry(controller, {}));
    } else {
      std::cerr << "unknown call: " << call << "\n";
      co_return 2;
    }
    if (bad_request) {
      std::cerr << "not a request of " << call << ": " << json << "\n";
      co_return 2;
    }
    if (failure) {
      std::cerr << call << ": " << failure->message() << "\n";
      status = 3;
      text = "null";
      errors += std::string(errors.empty() ? "" : ",") + "\"" + call + "\":" + json_string(failure->message());
    }
    if (out.size() > 1) out += ",";
    out += "\"" + call + "\":" + text;
  }
  if (!errors.empty()) out += ",\"errors\":{" + errors + "}";
  std::cout << out << "}\n";
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: tarnwick_portal_probe <tcp url> <call>...\n";
    return 2;
  }
  asio::io_context io;
  auto result = asio::co_spawn(io, probe(argv[1], std::vector<std::string>(argv + 2, argv + argc)), asio::use_future);
  // A node that never answers must not hold the caller forever.
  io.run_for(std::chrono::seconds(30));
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::cerr << "no answer within 30 s\n";
    return 3;
  }
  return result.get();
}

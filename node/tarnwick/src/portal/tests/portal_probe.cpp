// Calls the management services of a running node through its portal and prints the answers on stdout as one
// JSON object, for the tests that drive real nodes from outside.
//
//   tarnwick_portal_probe tcp://127.0.0.1:15888 peers routes node instances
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

#include "api_instance.svc.hpp"
#include "api_manage.svc.hpp"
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
  std::string out = "{";
  int status = 0;
  for (const auto& call : calls) {
    tarnwick::proto::BaseController controller;
    std::string text;
    std::optional<tarnwick::proto::RpcError> failure;
    if (call == "peers") {
      auto r = co_await peers.list_peer(controller, {});
      if (r) text = json_of(*r); else failure = r.error();
    } else if (call == "routes") {
      auto r = co_await peers.list_route(controller, {});
      if (r) text = json_of(*r); else failure = r.error();
    } else if (call == "node") {
      auto r = co_await peers.show_node_info(controller, {});
      if (r) text = json_of(*r); else failure = r.error();
    } else if (call == "instances") {
      auto r = co_await web.list_network_instance(controller, {});
      if (r) text = json_of(*r); else failure = r.error();
    } else {
      std::cerr << "unknown call: " << call << "\n";
      co_return 2;
    }
    if (failure) {
      std::cerr << call << ": " << failure->message() << "\n";
      status = 3;
      text = "null";
    }
    if (out.size() > 1) out += ",";
    out += "\"" + call + "\":" + text;
  }
  std::cout << out << "}\n";
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: tarnwick_portal_probe <tcp url> <peers|routes|node|instances>...\n";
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

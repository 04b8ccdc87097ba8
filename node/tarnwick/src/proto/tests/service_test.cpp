// Service interfaces: method tables, json_call, the server handler and the client stubs over an RpcClient.
#include <gtest/gtest.h>

#include <map>

#include "api_config.svc.hpp"
#include "api_instance.svc.hpp"
#include "api_logger.svc.hpp"
#include "api_manage.svc.hpp"
#include "peer_rpc.svc.hpp"
#include "tarnwick/proto/wire.hpp"
#include "test_util.hpp"
#include "velmora/testing/run_coro.hpp"
#include "web.svc.hpp"

namespace {

using namespace tarnwick::proto;
using test::hex;
using test::unhex;
using velmora::testing::run_coro;

Json parse(const std::string& text) { return Json::parse(text); }

// json_call's outcome as one text: the written JSON, or the error's message.
std::string outcome(Service& service, const std::string& name, const std::string& request) {
  auto result = run_coro(service.json_call(BaseController{}, name, parse(request)));
  return result ? result->dump() : result.error().message();
}

class VpnPortal : public api::instance::VpnPortalRpc {
 public:
  std::optional<RpcError> failure;
  int calls = 0;
  bool saw_instance = false;
  RpcTask<api::instance::GetVpnPortalInfoResponse> get_vpn_portal_info(
      BaseController, api::instance::GetVpnPortalInfoRequest request) override {
    ++calls;
    saw_instance = request.has_instance();
    if (failure) co_return velmora::err(*failure);
    api::instance::GetVpnPortalInfoResponse response;
    if (calls > 1) response.mutable_vpn_portal_info()->set_vpn_type("wg");
    co_return response;
  }
};

TEST(ServiceTables, MethodNamesAndIndexes) {
  const ServiceInfo& credentials = api::instance::CredentialManageRpc::info();
  EXPECT_EQ(credentials.service_name, "CredentialManageRpc");
  EXPECT_EQ(credentials.proto_name, "CredentialManageRpc");
  EXPECT_EQ(*credentials.method_name(1), "generate_credential");
  EXPECT_EQ(*credentials.method_name(2), "revoke_credential");
  EXPECT_EQ(*credentials.method_name(3), "list_credentials");
  EXPECT_EQ(credentials.method_name(4).error().message(), "Invalid method index: 4, service: CredentialManageRpc");
  EXPECT_EQ(credentials.method_name(0).error().message(), "Invalid method index: 0, service: CredentialManageRpc");
  struct Count {
    const ServiceInfo& info;
    std::size_t methods;
  };
  for (const Count& c : std::vector<Count>{{api::instance::PeerManageRpc::info(), 8},
                                           {api::instance::StatsRpc::info(), 2},
                                           {api::instance::AclManageRpc::info(), 2},
                                           {api::instance::TcpProxyRpc::info(), 1},
                                           {peer_rpc::UdpHolePunchRpc::info(), 5},
                                           {peer_rpc::PublicIpv6AddrRpc::info(), 4},
                                           {api::manage::WebClientService::info(), 8},
                                           {web::WebServerService::info(), 2},
                                           {api::config::ConfigRpc::info(), 2},
                                           {api::logger::LoggerRpc::info(), 2}}) {
    EXPECT_EQ(c.info.method_count(), c.methods) << c.info.service_name;
  }
  EXPECT_EQ(*peer_rpc::UdpHolePunchRpc::info().method_name(5), "send_punch_packet_both_easy_sym");
  EXPECT_EQ(*api::instance::PeerManageRpc::info().method_name(2), "list_public_ipv6_info");
  EXPECT_EQ(*api::manage::WebClientService::info().method_name(7), "get_network_instance_config");
  EXPECT_EQ(api::instance::PeerManageRpc::info().method_name(9).error().message(),
            "Invalid method index: 9, service: PeerManageRpc");
  EXPECT_EQ(api::instance::PeerManageRpc::info().find("ListForeignNetwork")->index, 5);
  EXPECT_EQ(api::instance::PeerManageRpc::info().find("list_public_ipv6_info")->index, 2);
}

TEST(JsonCall, MethodNamesAreExact) {
  VpnPortal vpn;
  EXPECT_EQ(outcome(vpn, "GetVpnPortalInfo", "{}"), R"({"vpn_portal_info":null})");
  EXPECT_EQ(outcome(vpn, "get_vpn_portal_info", "{}"), R"({"vpn_portal_info":{"client_config":"","connected_clients":[],"vpn_type":"wg"}})");
  for (const std::string name : {"getVpnPortalInfo", "GET_VPN_PORTAL_INFO", "get_vpn_portal_info ", "", "1"}) {
    EXPECT_EQ(outcome(vpn, name, "\"malformed\""), "Invalid method index: 0, service: " + name) << name;
  }
  EXPECT_EQ(vpn.calls, 2);
  auto error = run_coro(vpn.invoke_json(BaseController{}, "nope", parse("{}")));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), RpcError::invalid_method_index(0, "nope"));
}

TEST(JsonCall, SingleFieldRequests) {
  VpnPortal vpn;
  for (const std::string request : {"{}", R"({"instance": null})", "[null]", R"({"instance": null, "other": 5})"}) {
    EXPECT_EQ(outcome(vpn, "GetVpnPortalInfo", request).rfind("{", 0), 0u) << request;
    EXPECT_FALSE(vpn.saw_instance);
  }
  EXPECT_EQ(outcome(vpn, "GetVpnPortalInfo", R"({"instance": {"selector": {"Id": [1, 2, 3, 4]}}})").rfind("{", 0), 0u);
  EXPECT_TRUE(vpn.saw_instance);
  EXPECT_EQ(outcome(vpn, "GetVpnPortalInfo", "[]"),
            "Invalid packet: json error: invalid length 0, expected struct GetVpnPortalInfoRequest with 1 element");
  EXPECT_EQ(outcome(vpn, "GetVpnPortalInfo", "[null, null]"),
            "Invalid packet: json error: invalid length 2, expected fewer elements in array");
  EXPECT_EQ(outcome(vpn, "GetVpnPortalInfo", R"("x")"),
            "Invalid packet: json error: invalid type: string \"x\", expected struct GetVpnPortalInfoRequest");
  EXPECT_EQ(outcome(vpn, "GetVpnPortalInfo", "null"),
            "Invalid packet: json error: invalid type: null, expected struct GetVpnPortalInfoRequest");
  int before = vpn.calls;
  vpn.failure = RpcError::timeout("peer did not answer");
  auto failed = run_coro(vpn.json_call(BaseController{}, "GetVpnPortalInfo", parse("{}")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), RpcError::timeout("peer did not answer"));
  EXPECT_EQ(vpn.calls, before + 1);
}

class Credentials : public api::instance::CredentialManageRpc {
 public:
  api::instance::GenerateCredentialRequest last_generate;
  bool revoke_had_instance = true;
  RpcTask<api::instance::GenerateCredentialResponse> generate_credential(
      BaseController, api::instance::GenerateCredentialRequest request) override {
    last_generate = request;
    api::instance::GenerateCredentialResponse response;
    response.set_credential_id("id-1");
    response.set_credential_secret("s");
    co_return response;
  }
  RpcTask<api::instance::RevokeCredentialResponse> revoke_credential(
      BaseController, api::instance::RevokeCredentialRequest request) override {
    revoke_had_instance = request.has_instance();
    api::instance::RevokeCredentialResponse response;
    response.set_success(true);
    co_return response;
  }
  RpcTask<api::instance::ListCredentialsResponse> list_credentials(BaseController,
                                                                   api::instance::ListCredentialsRequest) override {
    api::instance::ListCredentialsResponse response;
    auto* c = response.add_credentials();
    c->set_credential_id("a");
    c->set_expiry_unix(-1);
    co_return response;
  }
};

TEST(JsonCall, CredentialService) {
  Credentials svc;
  const std::string listed =
      R"({"credentials":[{"allow_relay":false,"allowed_proxy_cidrs":[],"credential_id":"a","expiry_unix":-1,)"
      R"("groups":[],"reusable":null}]})";
  for (const std::string request : {"{}", R"({"instance": null})", "[null]"}) {
    EXPECT_EQ(outcome(svc, "list_credentials", request), listed);
    EXPECT_EQ(outcome(svc, "ListCredentials", request), listed);
  }
  EXPECT_EQ(outcome(svc, "listCredentials", "{}"), "Invalid method index: 0, service: listCredentials");
  EXPECT_EQ(outcome(svc, "list_credentials", "[]"),
            "Invalid packet: json error: invalid length 0, expected struct ListCredentialsRequest with 1 element");
  EXPECT_EQ(outcome(svc, "generate_credential", R"({"allow_relay": false, "allowed_proxy_cidrs": [], "ttl_seconds": 5})"),
            "Invalid packet: json error: missing field `groups`");
  EXPECT_EQ(outcome(svc, "generate_credential",
                    R"({"groups": [], "allow_relay": false, "allowed_proxy_cidrs": [], "ttl_seconds": 1.5})"),
            "Invalid packet: json error: invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(outcome(svc, "generate_credential",
                    R"({"groups": [], "allow_relay": false, "allowed_proxy_cidrs": [], "ttl_seconds": "5"})"),
            "Invalid packet: json error: invalid type: string \"5\", expected i64");
  EXPECT_EQ(outcome(svc, "GenerateCredential",
                    R"({"groups": ["g"], "allow_relay": true, "allowed_proxy_cidrs": [], "ttl_seconds": 60, "x": 1})"),
            R"({"credential_id":"id-1","credential_secret":"s"})");
  EXPECT_EQ(outcome(svc, "generate_credential", R"([["g"], true, ["10.0.0.0/8"], 60, "c", null, true])"),
            R"({"credential_id":"id-1","credential_secret":"s"})");
  EXPECT_EQ(svc.last_generate.credential_id(), "c");
  EXPECT_TRUE(svc.last_generate.reusable());
  EXPECT_EQ(outcome(svc, "generate_credential", R"([["g"], true, [], 60, "c", null, true, 1])"),
            "Invalid packet: json error: invalid length 8, expected fewer elements in array");
  EXPECT_EQ(outcome(svc, "revoke_credential", R"({"credential_id": "a"})"), R"({"success":true})");
  EXPECT_FALSE(svc.revoke_had_instance);
  EXPECT_EQ(outcome(svc, "revoke_credential", R"(["a"])"),
            "Invalid packet: json error: invalid length 1, expected struct RevokeCredentialRequest with 2 elements");
}

class PeerCenter : public peer_rpc::PeerCenterRpc {
 public:
  RpcTask<peer_rpc::ReportPeersResponse> report_peers(BaseController, peer_rpc::ReportPeersRequest) override {
    co_return peer_rpc::ReportPeersResponse{};
  }
  RpcTask<peer_rpc::GetGlobalPeerMapResponse> get_global_peer_map(BaseController,
                                                                  peer_rpc::GetGlobalPeerMapRequest request) override {
    peer_rpc::GetGlobalPeerMapResponse response;
    if (request.digest() == 1) response.set_digest(99);
    co_return response;
  }
};

TEST(JsonCall, PeerCenterService) {
  PeerCenter svc;
  EXPECT_EQ(outcome(svc, "report_peers", R"({"my_peer_id": 1, "peer_infos": {"direct_peers": {"3": [4]}}})"), "{}");
  EXPECT_EQ(outcome(svc, "ReportPeers", "[5, null]"), "{}");
  EXPECT_EQ(outcome(svc, "ReportPeers", "[5]"),
            "Invalid packet: json error: invalid length 1, expected struct ReportPeersRequest with 2 elements");
  EXPECT_EQ(outcome(svc, "report_peers", "{}"), "Invalid packet: json error: missing field `my_peer_id`");
  for (const std::string name : {"reportPeers", "REPORT_PEERS", "Report_Peers", ""}) {
    EXPECT_EQ(outcome(svc, name, "{}"), "Invalid method index: 0, service: " + name);
  }
  EXPECT_EQ(outcome(svc, "get_global_peer_map", R"({"digest": 0})"), R"({"digest":null,"global_peer_map":{}})");
  EXPECT_EQ(outcome(svc, "GetGlobalPeerMap", R"({"digest": 1})"), R"({"digest":99,"global_peer_map":{}})");
  EXPECT_EQ(outcome(svc, "GetGlobalPeerMap", R"({"digest": 18446744073709551615})"),
            R"({"digest":null,"global_peer_map":{}})");
  EXPECT_EQ(outcome(svc, "GetGlobalPeerMap", "{}"), "Invalid packet: json error: missing field `digest`");
  EXPECT_EQ(outcome(svc, "GetGlobalPeerMap", R"({"digest": -1})"),
            "Invalid packet: json error: invalid value: integer `-1`, expected u64");
}

class Route : public peer_rpc::OspfRouteRpc {
 public:
  int calls = 0;
  RpcTask<peer_rpc::SyncRouteInfoResponse> sync_route_info(BaseController,
                                                           peer_rpc::SyncRouteInfoRequest request) override {
    ++calls;
    peer_rpc::SyncRouteInfoResponse response;
    response.set_session_id(request.my_session_id() + 5);
    if (request.my_peer_id() == 0) response.set_error(peer_rpc::DuplicatePeerId);
    if (request.my_peer_id() == 2) response.set_is_initiator(true);
    co_return response;
  }
};

TEST(JsonCall, RouteAndConfigServices) {
  Route route;
  EXPECT_EQ(outcome(route, "sync_route_info", R"({"my_peer_id": 1, "my_session_id": 2})"),
            "Invalid packet: json error: missing field `is_initiator`");
  EXPECT_EQ(outcome(route, "SyncRouteInfo", R"({"my_peer_id": 1, "my_session_id": 2, "is_initiator": false})"),
            R"({"error":null,"is_initiator":false,"session_id":7})");
  EXPECT_EQ(outcome(route, "SyncRouteInfo", R"([0, 2, false, null, null, null])"),
            R"({"error":0,"is_initiator":false,"session_id":7})");
  EXPECT_EQ(outcome(route, "syncRouteInfo", "{}"), "Invalid method index: 0, service: syncRouteInfo");
  EXPECT_EQ(route.calls, 2);

  class Config : public api::config::ConfigRpc {
   public:
    int patches = 0;
    RpcTask<api::config::PatchConfigResponse> patch_config(BaseController, api::config::PatchConfigRequest) override {
      ++patches;
      co_return api::config::PatchConfigResponse{};
    }
    RpcTask<api::config::GetConfigResponse> get_config(BaseController, api::config::GetConfigRequest) override {
      api::config::GetConfigResponse response;
      response.mutable_config()->set_mtu(1380);
      co_return response;
    }
  } config;
  EXPECT_EQ(outcome(config, "PatchConfig", "{}"), "{}");
  EXPECT_EQ(outcome(config, "patch_config", R"({"patch": null})"), "{}");
  EXPECT_EQ(outcome(config, "patch_config", R"({"patch": {"routes": []}})"),
            "Invalid packet: json error: missing field `port_forwards`");
  EXPECT_EQ(config.patches, 2);
  auto got = run_coro(config.json_call(BaseController{}, "get_config", parse(R"({"instance": null})")));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["config"]["mtu"], 1380);
  EXPECT_TRUE((*got)["config"]["acl"].is_null());
  EXPECT_EQ((*got)["config"].size(), 64u);
  EXPECT_EQ(outcome(config, "GetConfig", "null"),
            "Invalid packet: json error: invalid type: null, expected struct GetConfigRequest");
  EXPECT_EQ(outcome(config, "GetConfig", "[]"),
            "Invalid packet: json error: invalid length 0, expected struct GetConfigRequest with 1 element");
  EXPECT_EQ(outcome(config, "GetConfig", "[null, null]"),
            "Invalid packet: json error: invalid length 2, expected fewer elements in array");
  EXPECT_EQ(outcome(config, "getConfig", "{}"), "Invalid method index: 0, service: getConfig");
}

class PeerManage : public api::instance::PeerManageRpc {
 public:
  int shows = 0;
#define UNUSED_METHOD(Resp, name, Req)                          \
RpcTask<api::instance::Resp> name(BaseController, api::instance::Req) override { \
  co_return velmora::err(RpcError::execution(#name));             \
}
  UNUSED_METHOD(ListPeerResponse, list_peer, ListPeerRequest)
  UNUSED_METHOD(ListPublicIpv6InfoResponse, list_public_ipv6_info, ListPublicIpv6InfoRequest)
  UNUSED_METHOD(ListRouteResponse, list_route, ListRouteRequest)
  UNUSED_METHOD(DumpRouteResponse, dump_route, DumpRouteRequest)
  UNUSED_METHOD(ListForeignNetworkResponse, list_foreign_network, ListForeignNetworkRequest)
  UNUSED_METHOD(ListGlobalForeignNetworkResponse, list_global_foreign_network, ListGlobalForeignNetworkRequest)
  UNUSED_METHOD(GetForeignNetworkSummaryResponse, get_foreign_network_summary, GetForeignNetworkSummaryRequest)
#undef UNUSED_METHOD
  RpcTask<api::instance::ShowNodeInfoResponse> show_node_info(BaseController,
                                                              api::instance::ShowNodeInfoRequest) override {
    ++shows;
    api::instance::ShowNodeInfoResponse response;
    response.mutable_node_info()->set_peer_id(3);
    co_return response;
  }
};

TEST(ServiceServer, ChecksIndexDecodesAndEncodes) {
  auto route = std::make_shared<Route>();
  peer_rpc::OspfRouteRpcServer server(route);
  auto wrong = run_coro(server.call(BaseController{}, 2, unhex("08")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), RpcError::invalid_method_index(2, "OspfRouteRpc"));
  EXPECT_EQ(route->calls, 0);
  auto bad = run_coro(server.call(BaseController{}, 1, unhex("08")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RpcErrorKind::DecodeError);
  EXPECT_EQ(bad.error().message(), "Decode error: failed to decode Protobuf message: SyncRouteInfoRequest.my_peer_id: invalid varint");
  EXPECT_EQ(route->calls, 0);
  // my_peer_id 2, my_session_id 0: is_initiator true and session 5.
  EXPECT_EQ(hex(*run_coro(server.call(BaseController{}, 1, unhex("08 02")))), "08 01 10 05");
  // my_peer_id 0, session 251: DuplicatePeerId, session 256.
  EXPECT_EQ(hex(*run_coro(server.call(BaseController{}, 1, unhex("10 fb 01")))), "10 80 02 18 00");
  EXPECT_EQ(*server.method_name(1), "sync_route_info");

  auto peers = std::make_shared<PeerManage>();
  api::instance::PeerManageRpcServer peer_server(peers);
  EXPECT_EQ(hex(*run_coro(peer_server.call(BaseController{}, 7, ""))), "0a 02 08 03");
  EXPECT_EQ(run_coro(peer_server.call(BaseController{}, 8, "")).error(), RpcError::execution("get_foreign_network_summary"));
  EXPECT_EQ(run_coro(peer_server.call(BaseController{}, 9, "")).error(), RpcError::invalid_method_index(9, "PeerManageRpc"));
  EXPECT_EQ(run_coro(peer_server.call(BaseController{}, 0, "")).error(), RpcError::invalid_method_index(0, "PeerManageRpc"));
  EXPECT_EQ(peers->shows, 1);
  auto names = run_coro(peers->json_call(BaseController{}, "list_foreign_network", parse(R"({"include_trusted_keys": true})")));
  EXPECT_EQ(names.error(), RpcError::execution("list_foreign_network"));
  EXPECT_EQ(outcome(*peers, "ListForeignNetwork", "{}"),
            "Invalid packet: json error: missing field `include_trusted_keys`");
}

// A lease provider behind the server handler, and a loopback RpcClient that hands calls to server handlers.
class LeaseProvider : public peer_rpc::PublicIpv6AddrRpc {
 public:
  int calls = 0;
  RpcTask<peer_rpc::Ipv6PublicAddrLeaseReply> acquire_lease(BaseController,
                                                            peer_rpc::AcquireIpv6PublicAddrLeaseRequest request) override {
    ++calls;
    if (!request.has_inst_id()) co_return velmora::err(RpcError::execution("inst_id is required"));
    peer_rpc::Ipv6PublicAddrLeaseReply reply;
    reply.set_provider_peer_id(request.peer_id());
    reply.set_error_msg("");
    reply.mutable_valid_until()->set_seconds(1);
    co_return reply;
  }
  RpcTask<peer_rpc::Ipv6PublicAddrLeaseReply> renew_lease(BaseController,
                                                          peer_rpc::RenewIpv6PublicAddrLeaseRequest) override {
    ++calls;
    co_return peer_rpc::Ipv6PublicAddrLeaseReply{};
  }
  RpcTask<common::Void> release_lease(BaseController, peer_rpc::ReleaseIpv6PublicAddrLeaseRequest) override {
    ++calls;
    co_return common::Void{};
  }
  RpcTask<peer_rpc::Ipv6PublicAddrLeaseReply> get_lease(BaseController, peer_rpc::GetIpv6PublicAddrLeaseRequest) override {
    ++calls;
    co_return peer_rpc::Ipv6PublicAddrLeaseReply{};
  }
};

class Loopback : public RpcClient {
 public:
  std::map<std::string, std::shared_ptr<ServiceServer>> servers;
  std::vector<RpcCallTarget> targets;
  std::vector<std::string> sent;
  std::optional<std::string> forced_reply;
  RpcTask<std::string> call(BaseController controller, RpcCallTarget target, std::string request) override {
    targets.push_back(target);
    if (auto raw = controller.get_raw_input()) request = *raw;
    sent.push_back(request);
    if (forced_reply) co_return *forced_reply;
    auto it = servers.find(std::string(target.service_name));
    if (it == servers.end()) {
      co_return velmora::err(RpcError::invalid_service_key(std::string(target.service_name), std::string(target.proto_name)));
    }
    co_return co_await it->second->call(std::move(controller), target.method_index, std::move(request));
  }
};

TEST(ClientStub, CallsTravelThroughTheRpcClient) {
  auto provider = std::make_shared<LeaseProvider>();
  auto loop = std::make_shared<Loopback>();
  loop->servers["PublicIpv6AddrRpc"] = std::make_shared<peer_rpc::PublicIpv6AddrRpcServer>(provider);
  peer_rpc::PublicIpv6AddrRpcClient client(loop, "net-a");

  peer_rpc::AcquireIpv6PublicAddrLeaseRequest request;
  request.set_peer_id(5);
  request.mutable_inst_id();
  auto reply = run_coro(client.acquire_lease(BaseController{}, request));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(reply->has_error_msg());
  EXPECT_EQ(reply->provider_peer_id(), 5u);
  ASSERT_EQ(loop->targets.size(), 1u);
  EXPECT_EQ(loop->targets[0].domain_name, "net-a");
  EXPECT_EQ(loop->targets[0].service_name, "PublicIpv6AddrRpc");
  EXPECT_EQ(loop->targets[0].method_index, 1);
  EXPECT_EQ(loop->targets[0].method_name, "acquire_lease");

  // Without inst_id the request encodes to nothing and the provider refuses it.
  auto refused = run_coro(client.acquire_lease(BaseController{}, peer_rpc::AcquireIpv6PublicAddrLeaseRequest{}));
  EXPECT_EQ(loop->sent.back(), "");
  EXPECT_EQ(refused.error(), RpcError::execution("inst_id is required"));

  // JSON calls go to the provider like typed ones.
  EXPECT_EQ(outcome(client, "acquire_lease", R"({"peer_id": 5, "inst_id": [0, 0, 0, 1], "note": 1})"),
            R"({"error_msg":"","leased_addr":null,"provider_inst_id":null,"provider_peer_id":5,)"
            R"("provider_prefix":null,"reused":false,"valid_until":"1970-01-01T00:00:01Z"})");
  EXPECT_EQ(outcome(client, "acquire_lease", R"({"inst_id": null})"), "Invalid packet: json error: missing field `peer_id`");
  EXPECT_EQ(outcome(client, "AcquireLease", "[5]"),
            "Invalid packet: json error: invalid length 1, expected struct AcquireIpv6PublicAddrLeaseRequest with 2 elements");
  EXPECT_EQ(outcome(client, "AcquireLease", "[5, null]"), "Execution error: inst_id is required");
  EXPECT_EQ(outcome(client, "AcquireLease", R"({"peer_id": 4294967296})"),
            "Invalid packet: json error: invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(outcome(client, "release_lease", R"({"peer_id": 1})"), "{}");
  EXPECT_EQ(outcome(client, "ReleaseLease", R"({"peer_id": 1})"), "{}");
  EXPECT_EQ(outcome(client, "GetLease", R"({"peer_id": 1})").find("\"valid_until\":null") != std::string::npos, true);
  EXPECT_EQ(outcome(client, "get-lease", "{}"), "Invalid method index: 0, service: get-lease");

  // The server handler refuses undecodable bytes before the provider is called.
  peer_rpc::PublicIpv6AddrRpcServer server(provider);
  int calls = provider->calls;
  auto undecodable = run_coro(server.call(BaseController{}, 1, unhex("00")));
  EXPECT_EQ(undecodable.error().message(), "Decode error: failed to decode Protobuf message: invalid tag value: 0");
  EXPECT_EQ(provider->calls, calls);
  EXPECT_EQ(*run_coro(server.call(BaseController{}, 3, unhex("fa 01 01 00"))), "");

  // The RpcClient's failure and an undecodable reply.
  loop->servers.clear();
  EXPECT_EQ(run_coro(client.get_lease(BaseController{}, {})).error(),
            RpcError::invalid_service_key("PublicIpv6AddrRpc", "PublicIpv6AddrRpc"));
  loop->forced_reply = unhex("3a 01 ff");
  EXPECT_EQ(run_coro(client.get_lease(BaseController{}, {})).error().message(),
            "Decode error: failed to decode Protobuf message: Ipv6PublicAddrLeaseReply.error_msg: invalid string "
            "value: data is not UTF-8 encoded");
}

TEST(ClientStub, RawRequestBytesReplaceTheEncoding) {
  auto route = std::make_shared<Route>();
  auto loop = std::make_shared<Loopback>();
  loop->servers["OspfRouteRpc"] = std::make_shared<peer_rpc::OspfRouteRpcServer>(route);
  peer_rpc::OspfRouteRpcClient client(loop);
  BaseController controller;
  controller.set_raw_input(unhex("08 02 10 01"));
  auto response = run_coro(client.sync_route_info(controller, peer_rpc::SyncRouteInfoRequest{}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->session_id(), 6u);
  EXPECT_TRUE(response->is_initiator());
  EXPECT_EQ(loop->targets.back().method_name, "sync_route_info");
  ASSERT_NE(controller.get_raw_input(), nullptr);
  controller.set_raw_input(std::nullopt);
  EXPECT_EQ(controller.get_raw_input(), nullptr);
}

TEST(RpcErrors, TextsAndTheErrorMessage) {
  EXPECT_EQ(RpcError::invalid_method_index(7, "PeerManageRpc").message(), "Invalid method index: 7, service: PeerManageRpc");
  EXPECT_EQ(RpcError::invalid_service_key("A", "B").message(), "Invalid service name: A, proto name: B");
  EXPECT_EQ(RpcError::malformat("x").message(), "Invalid packet: x");
  EXPECT_EQ(RpcError::decode("x").message(), "Decode error: x");
  EXPECT_EQ(RpcError::encode("x").message(), "Encode error: x");
  EXPECT_EQ(RpcError::timeout("x").message(), "Timeout: x");
  EXPECT_EQ(RpcError::tunnel("x").message(), "Tunnel error: x");
  EXPECT_EQ(RpcError::shutdown().message(), "Shutdown");
  rpc_error::Error error;
  error.mutable_invalid_method_index()->set_method_index(0x105);
  error.mutable_invalid_method_index()->set_service_name("S");
  EXPECT_EQ(rpc_error_from_pb(error), RpcError::invalid_method_index(5, "S"));
  error.mutable_invalid_service()->set_service_name("S");
  EXPECT_EQ(rpc_error_from_pb(error), RpcError::invalid_service_key("S", ""));
  error.mutable_proto_decode_error();
  EXPECT_EQ(rpc_error_from_pb(error), RpcError::decode("decode error"));
  error.mutable_proto_encode_error();
  EXPECT_EQ(rpc_error_from_pb(error), RpcError::decode("encode error"));
  error.mutable_malformat_rpc_packet()->set_error_message("m");
  EXPECT_EQ(rpc_error_from_pb(error), RpcError::malformat("m"));
  for (int kind = 0; kind < 3; ++kind) {
    if (kind == 0) error.mutable_other_error()->set_error_message("e");
    if (kind == 1) error.mutable_execute_error()->set_error_message("e");
    if (kind == 2) error.mutable_timeout()->set_error_message("e");
    EXPECT_EQ(rpc_error_from_pb(error), RpcError::execution("e"));
  }
  EXPECT_EQ(rpc_error_from_pb(rpc_error::Error{}), RpcError::execution("unknown error Error { error_kind: None }"));
}

}  // namespace

// The debug text of messages (log lines): names, enum values by name or number, presence, secrets hidden.
#include <gtest/gtest.h>

#include "tarnwick/proto/debug_text.hpp"
#include "tarnwick/proto/messages.hpp"

namespace {

using tarnwick::proto::debug_text;

TEST(DebugText, SyncRouteInfoResponseForms) {
  peer_rpc::SyncRouteInfoResponse response;
  response.set_is_initiator(true);
  response.set_session_id(5);
  EXPECT_EQ(debug_text(response), "SyncRouteInfoResponse { is_initiator: true, session_id: 5, error: None }");
  response.set_error(peer_rpc::DuplicatePeerId);
  EXPECT_EQ(debug_text(response),
            "SyncRouteInfoResponse { is_initiator: true, session_id: 5, error: Some(DuplicatePeerId) }");
  response.set_error(peer_rpc::Stopped);
  EXPECT_NE(debug_text(response).find("error: Some(Stopped)"), std::string::npos);
  response.set_error(static_cast<peer_rpc::SyncRouteInfoError>(9));
  EXPECT_NE(debug_text(response).find("error: Some(9)"), std::string::npos);
}

TEST(DebugText, EnumsByNameOrNumber) {
  common::StunInfo stun;
  stun.set_udp_nat_type(static_cast<common::NatType>(10));
  stun.set_tcp_nat_type(common::Symmetric);
  stun.add_public_ip("1.2.3.4");
  EXPECT_EQ(debug_text(stun),
            "StunInfo { udp_nat_type: 10, tcp_nat_type: Symmetric, last_update_time: 0, public_ip: [\"1.2.3.4\"], "
            "min_port: 0, max_port: 0 }");
  api::instance::TcpProxyEntry entry;
  entry.set_state(api::instance::Connected);
  EXPECT_NE(debug_text(entry).find("state: Connected"), std::string::npos);
  entry.set_state(static_cast<api::instance::TcpProxyEntryState>(9));
  EXPECT_NE(debug_text(entry).find("state: 9"), std::string::npos);
  api::instance::Connector connector;
  EXPECT_EQ(debug_text(connector), "Connector { url: None, status: Connected }");
  acl::Chain chain;
  chain.set_chain_type(static_cast<acl::ChainType>(9));
  EXPECT_NE(debug_text(chain).find("chain_type: 9"), std::string::npos);
  acl::Rule rule;
  rule.set_protocol(acl::IcmPv6);
  EXPECT_NE(debug_text(rule).find("protocol: IcmPv6"), std::string::npos);
}

TEST(DebugText, MessagesOneofsMapsAndBytes) {
  EXPECT_EQ(debug_text(common::Void{}), "Void");
  common::IpAddr ip;
  ip.mutable_ipv4()->set_addr(1);
  EXPECT_EQ(debug_text(ip), "IpAddr { ip: Some(Ipv4(Ipv4Addr { addr: 1 })) }");
  common::UUID uuid;
  EXPECT_EQ(debug_text(uuid), "Uuid { part1: 0, part2: 0, part3: 0, part4: 0 }");
  acl::AclStats stats;
  (*stats.mutable_global())["b"] = 2;
  (*stats.mutable_global())["a"] = 1;
  EXPECT_EQ(debug_text(stats), "AclStats { rules: [], conn_track: [], global: {\"a\": 1, \"b\": 2} }");
  peer_rpc::PeerInfoForGlobalMap map;
  (*map.mutable_direct_peers())[12].set_latency_ms(5);
  (*map.mutable_direct_peers())[7].set_latency_ms(1);
  EXPECT_EQ(debug_text(map),
            "PeerInfoForGlobalMap { direct_peers: {7: DirectConnectedPeerInfo { latency_ms: 1 }, "
            "12: DirectConnectedPeerInfo { latency_ms: 5 }} }");
  peer_rpc::PeerGroupInfo group;
  group.set_group_name("g\"1");
  group.set_group_proof(std::string("\x01\xff", 2));
  EXPECT_EQ(debug_text(group), "PeerGroupInfo { group_name: \"g\\\"1\", group_proof: [1, 255] }");
  api::instance::PeerConnInfo conn;
  conn.set_loss_rate(0.1f);
  EXPECT_NE(debug_text(conn).find("loss_rate: 0.1,"), std::string::npos);
  common::RpcPacket packet;
  EXPECT_NE(debug_text(packet).find("descriptor: None"), std::string::npos);
}

TEST(DebugText, SecretsShowOnlyWhetherTheyAreSet) {
  api::manage::NetworkConfig config;
  config.set_network_secret("hunter2");
  config.mutable_secure_mode()->set_local_private_key("cHJpdmF0ZQ==");
  std::string text = debug_text(config);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("cHJpdmF0ZQ=="), std::string::npos);
  EXPECT_NE(text.find("network_secret: Some(<redacted>)"), std::string::npos);
  EXPECT_NE(text.find("local_private_key: Some(<redacted>)"), std::string::npos);
  EXPECT_NE(text.find("local_public_key: None"), std::string::npos);
  acl::GroupIdentity identity;
  identity.set_group_name("ops");
  EXPECT_EQ(debug_text(identity), "GroupIdentity { group_name: \"ops\", group_secret: \"\" }");
  identity.set_group_secret("s3");
  EXPECT_EQ(debug_text(identity), "GroupIdentity { group_name: \"ops\", group_secret: <redacted> }");
}

}  // namespace

// The debug text of messages (log lines): names, enum values by name or number, presence, secrets hidden.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

TEST(DebugText, EverySecretFieldIsRedacted) {
  // A name here that no longer matched its field would print the secret in the clear.
  for (const auto& [type, field_name] : std::vector<std::pair<std::string, std::string>>{
           {"api.manage.NetworkConfig", "network_secret"},
           {"common.SecureModeConfig", "local_private_key"},
           {"acl.GroupIdentity", "group_secret"},
           {"api.instance.GenerateCredentialResponse", "credential_secret"},
           {"web.HeartbeatRequest", "user_token"},
           {"peer_rpc.PeerConnNoiseMsg2Pb", "root_key_32"},
           {"peer_rpc.RelayNoiseMsg2Pb", "root_key_32"},
           {"peer_rpc.PeerConnNoiseMsg2Pb", "secret_proof_32"},
           {"peer_rpc.PeerConnNoiseMsg3Pb", "secret_proof_32"},
           {"peer_rpc.PeerConnNoiseMsg3Pb", "secret_digest"},
           {"peer_rpc.HandshakeRequest", "network_secret_digest"},
           {"peer_rpc.ForeignNetworkRouteInfoEntry", "network_secret_digest"},
           {"api.instance.ForeignNetworkEntryPb", "network_secret_digest"}}) {
    const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
    ASSERT_NE(d, nullptr) << type;
    const auto* f = d->FindFieldByName(field_name);
    ASSERT_NE(f, nullptr) << type << "." << field_name;
    std::unique_ptr<google::protobuf::Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    m->GetReflection()->SetString(m.get(), f, "Z");  // 'Z' is byte 90 in a bytes field
    std::string text = debug_text(*m);
    const bool shown_redacted = text.find(field_name + ": <redacted>") != std::string::npos ||
                                text.find(field_name + ": Some(<redacted>)") != std::string::npos;
    EXPECT_TRUE(shown_redacted) << text;
    EXPECT_EQ(text.find("\"Z\""), std::string::npos) << text;
    EXPECT_EQ(text.find("[90]"), std::string::npos) << text;
  }
}

}  // namespace

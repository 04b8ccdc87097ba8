// The generated message classes of the nine packages: field numbers and declaration orders as the schema fixes
// them, and the byte forms that protoc itself produces from our .proto files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acl.pb.h"
#include "api_config.pb.h"
#include "api_instance.pb.h"
#include "api_logger.pb.h"
#include "api_manage.pb.h"
#include "common.pb.h"
#include "error.pb.h"
#include "peer_rpc.pb.h"
#include "test_util.hpp"
#include "velmora/testing/process.hpp"
#include "web.pb.h"

namespace {

std::vector<int> declared_numbers(const google::protobuf::Descriptor* d) {
  std::vector<int> numbers;
  for (int i = 0; i < d->field_count(); ++i) numbers.push_back(d->field(i)->number());
  return numbers;
}

std::string schema_dir() { return tarnwick::proto::test::env_or_throw("TARNWICK_SCHEMA_DIR"); }

using tarnwick::proto::test::hex;

TEST(Messages, DeclarationOrdersFollowTheSchema) {
  EXPECT_EQ(declared_numbers(common::FlagsInConfig::descriptor()),
            (std::vector<int>{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22,
                              23, 24, 25, 35, 33, 26, 27, 28, 36, 29, 30, 31, 32, 34, 37, 38, 39, 40, 41, 42}));
  EXPECT_EQ(declared_numbers(peer_rpc::SyncRouteInfoRequest::descriptor()), (std::vector<int>{1, 2, 3, 4, 5, 7, 6}));
  EXPECT_EQ(declared_numbers(api::instance::Route::descriptor()),
            (std::vector<int>{1, 2, 3, 4, 11, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(declared_numbers(peer_rpc::RoutePeerInfo::descriptor()),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 22, 24}));
  std::vector<int> network_config = declared_numbers(api::manage::NetworkConfig::descriptor());
  ASSERT_EQ(network_config.size(), 64u);
  EXPECT_EQ(network_config[20], 47);  // disable_ipv6 right after use_smoltcp
  EXPECT_EQ(network_config[45], 50);  // quic_listen_port before port_forwards
  EXPECT_EQ(network_config[46], 48);
  EXPECT_EQ(declared_numbers(acl::Acl::descriptor()), (std::vector<int>{2}));
}

TEST(Messages, ConfigurationRecordsAreUsable) {
  common::FlagsInConfig flags;
  flags.set_mtu(1380);
  flags.set_encryption_algorithm("aes-gcm");
  common::SecureModeConfig secure;
  secure.set_enabled(true);
  EXPECT_FALSE(secure.has_local_private_key());
  acl::Acl acl;
  acl.mutable_acl_v1()->add_chains()->set_name("in");
  api::manage::NetworkConfig config;
  config.set_network_name("net");
  *config.mutable_secure_mode() = secure;
  *config.mutable_acl() = acl;
  EXPECT_TRUE(config.has_acl());
  EXPECT_FALSE(config.has_dhcp());
  EXPECT_EQ(config.acl().acl_v1().chains(0).name(), "in");
}

// protoc --encode of a text form, read from our own schema files.
std::string protoc_encode(const std::string& type, const std::string& file, const std::string& text) {
  velmora::testing::ProcessOptions options;
  options.stdin_text = text;
  auto result = velmora::testing::run_process(
      {"protoc", "-I", schema_dir(), "--encode=" + type, schema_dir() + "/" + file}, options);
  if (result.exit_code != 0) throw std::runtime_error("protoc --encode failed: " + result.err);
  return result.out;
}

TEST(Messages, ProtocEncodesTheSchemaExamples) {
  EXPECT_EQ(hex(protoc_encode("common.UUID", "common.proto", "part1: 1 part4: 2")), "08 01 20 02");
  EXPECT_EQ(hex(protoc_encode("common.Ipv6Inet", "common.proto", "address {} network_length: 64")), "0a 00 10 40");
  EXPECT_EQ(hex(protoc_encode("peer_rpc.SyncRouteInfoResponse", "peer_rpc.proto", "error: DuplicatePeerId")),
            "18 00");
}

}  // namespace

#include "tarnwick/proto/messages.hpp"
#include "tarnwick/proto/schema_names.hpp"

namespace {

using namespace tarnwick::proto;

TEST(SchemaNames, ClashResolutionsShowTheSchemaNames) {
  EXPECT_EQ(type_url(rpc_error::Error::descriptor()), "type.googleapis.com/error.Error");
  EXPECT_EQ(type_url(common::RpcPacket::descriptor()), "type.googleapis.com/common.RpcPacket");
  EXPECT_EQ(schema_full_name(api::instance::InstanceIdentifier::InstanceSelector::descriptor()),
            "api.instance.InstanceIdentifier.InstanceSelector");
  EXPECT_EQ(field_schema_name(common::RpcPacket::descriptor()->FindFieldByNumber(4)), "descriptor");
  EXPECT_EQ(field_schema_name(common::RpcRequest::descriptor()->FindFieldByNumber(1)), "descriptor");
  EXPECT_EQ(field_schema_name(common::RpcPacket::descriptor()->FindFieldByNumber(5)), "body");
  EXPECT_EQ(enum_value_schema_name(api::instance::ConnectorStatus_descriptor()->FindValueByNumber(0)), "Connected");
  EXPECT_EQ(enum_value_schema_name(api::instance::TcpProxyEntryState_descriptor()->FindValueByNumber(3)),
            "Connected");
  EXPECT_EQ(record_name(common::UUID::descriptor()), "Uuid");
  EXPECT_EQ(record_name(peer_rpc::RouteConnPeerList::PeerConnInfo::descriptor()), "PeerConnInfo");
  static_assert(std::is_same_v<api::config::PatchAction, api::config::ConfigPatchAction>);
  static_assert(std::is_same_v<acl::ConnState, acl::ConnTrackState>);
}

TEST(SchemaNames, CaseConversions) {
  struct Case {
    const char* in;
    const char* camel;
    const char* snake;
  };
  for (const Case& c : std::vector<Case>{{"ipv4", "Ipv4", "ipv4"},
                                         {"conn_bitmap", "ConnBitmap", "conn_bitmap"},
                                         {"malformat_rpc_packet", "MalformatRpcPacket", "malformat_rpc_packet"},
                                         {"UUID", "Uuid", "uuid"},
                                         {"ListPublicIpv6Info", "ListPublicIpv6Info", "list_public_ipv6_info"},
                                         {"SendPunchPacketBothEasySym", "SendPunchPacketBothEasySym",
                                          "send_punch_packet_both_easy_sym"},
                                         {"GetIpList", "GetIpList", "get_ip_list"},
                                         {"HTTPServer", "HttpServer", "http_server"},
                                         {"PeerConnNoiseMsg1Pb", "PeerConnNoiseMsg1Pb", "peer_conn_noise_msg1_pb"}}) {
    EXPECT_EQ(upper_camel_case(c.in), c.camel) << c.in;
    EXPECT_EQ(snake_case(c.in), c.snake) << c.in;
  }
}

}  // namespace

// The embedded descriptor set, the process-wide pool, dynamic messages that keep unknown fields, and the
// type-URL registry.
#include <gtest/gtest.h>

#include <thread>

#include <google/protobuf/descriptor.pb.h>

#include "tarnwick/proto/descriptor_pool.hpp"
#include "tarnwick/proto/messages.hpp"
#include "tarnwick/proto/schema_names.hpp"
#include "tarnwick/proto/type_registry.hpp"
#include "tarnwick/proto/wire.hpp"
#include "test_util.hpp"

namespace {

using namespace tarnwick::proto;
using test::hex;
using test::unhex;

// The record has nested messages, repeated fields and an optional text set. Two tests append field
// 30 to its encoding, which stays in field order only while the fields set here have lower
// numbers.
peer_rpc::RoutePeerInfo sample_peer() {
  peer_rpc::RoutePeerInfo info;
  info.set_peer_id(42);
  info.mutable_inst_id()->set_part2(7);
  info.set_hostname("node-a");
  info.add_proxy_cidrs("10.0.0.0/24");
  info.mutable_last_update()->set_seconds(1704067200);
  info.mutable_feature_flag()->set_kcp_input(true);
  info.add_groups()->set_group_name("ops");
  info.mutable_ipv6_public_addr_lease()->set_network_length(128);
  return info;
}

TEST(DescriptorPool, EmbeddedSetAndLookups) {
  google::protobuf::FileDescriptorSet set;
  std::string_view bytes = detail::embedded_route_schema();
  ASSERT_TRUE(set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  ASSERT_EQ(set.file_size(), 4);
  // Imports stand before the files that use them. A DescriptorPool built file by file refuses a
  // file whose dependencies it does not hold yet, so the order matters as much as the names.
  EXPECT_EQ(set.file(0).name(), "google/protobuf/timestamp.proto");
  EXPECT_EQ(set.file(1).name(), "error.proto");
  EXPECT_EQ(set.file(2).name(), "common.proto");
  EXPECT_EQ(set.file(3).name(), "peer_rpc.proto");

  MessageDescriptorHandle a, b, c;
  // Each thread writes its own handle, and the joins make those writes visible to the reads below.
  // Overlapping lookups must still end at one pool, which the comparison of `a.pool` with `b.pool`
  // checks.
  std::thread first([&] { a = sync_route_info_request_descriptor(); });
  std::thread second([&] { b = route_peer_info_descriptor(); });
  first.join();
  second.join();
  c = route_peer_infos_descriptor();
  EXPECT_EQ(a.descriptor->full_name(), "peer_rpc.SyncRouteInfoRequest");
  EXPECT_EQ(b.descriptor->full_name(), "peer_rpc.RoutePeerInfo");
  EXPECT_EQ(c.descriptor->full_name(), "peer_rpc.RoutePeerInfos");
  EXPECT_EQ(a.pool, b.pool);
  // Repeated lookups are compared as pointers: a second pool would hold the same full names at
  // other addresses, and a comparison of names would not notice it.
  EXPECT_EQ(sync_route_info_request_descriptor().descriptor, a.descriptor);
  EXPECT_EQ(route_peer_info_descriptor().descriptor, b.descriptor);
  EXPECT_EQ(c.descriptor->field(0)->message_type(), b.descriptor);
  // The pool describes the route messages field for field as the static records.
  const auto* dynamic = b.descriptor;
  // This descriptor comes from libprotobuf's generated pool, so it differs from the dynamic one as
  // a pointer and the loop compares properties instead. The optional keyword counts because it
  // decides whether a field set to zero is written.
  const auto* fixed = peer_rpc::RoutePeerInfo::descriptor();
  ASSERT_EQ(dynamic->field_count(), fixed->field_count());
  for (int i = 0; i < fixed->field_count(); ++i) {
    EXPECT_EQ(dynamic->field(i)->number(), fixed->field(i)->number());
    EXPECT_EQ(dynamic->field(i)->name(), fixed->field(i)->name());
    EXPECT_EQ(dynamic->field(i)->type(), fixed->field(i)->type());
    EXPECT_EQ(dynamic->field(i)->has_optional_keyword(), fixed->field(i)->has_optional_keyword());
  }
  EXPECT_NE(find_pool_message("google.protobuf.Timestamp").descriptor, nullptr);
  EXPECT_EQ(find_pool_message("api.manage.NetworkConfig").descriptor, nullptr);
}

TEST(DescriptorPool, DynamicMessagesKeepUnknownFields) {
  // The key `f2 01` used below is the varint 0x72 + (1 << 7) = 242 = 30 << 3 | 2, that is field 30
  // with a length; `03` is the length of "abc".
  std::string known = encode(sample_peer());
  // Field 30 (length-delimited "abc") is unknown here; it comes after every known field of the record.
  std::string with_30 = known + unhex("f2 01 03 61 62 63");
  DynamicMessage dynamic(route_peer_info_descriptor());
  ASSERT_TRUE(dynamic_message_merge(dynamic, with_30));
  EXPECT_EQ(hex(dynamic.encode()), hex(with_30));
  auto fixed = decode<peer_rpc::RoutePeerInfo>(with_30);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(encode(*fixed), known);

  // Unknown numbers take their place by number: 20 and 23 between 19 and 22/24, two entries of 20 in input order.
  std::string shuffled = unhex("b8 01 05 a0 01 01 08 2a a0 01 02 c2 01 00");
  // The keys decode as b8 01 = 184 = 23 << 3, a0 01 = 160 = 20 << 3, 08 = field 1 and c2 01 = 194
  // = 24 << 3 | 2. Input order 23, 20, 1, 20, 24 must come out as 1, 20, 20, 23, 24.
  DynamicMessage reordered(route_peer_info_descriptor());
  ASSERT_TRUE(dynamic_message_merge(reordered, shuffled));
  EXPECT_EQ(hex(reordered.encode()), "08 2a a0 01 01 a0 01 02 b8 01 05 c2 01 00");

  // Errors have the static decoders' texts.
  DynamicMessage broken(route_peer_info_descriptor());
  // Key 0x32 is field 6 with a length, here one byte; 0xff cannot occur in UTF-8, so the text
  // check fails.
  auto failed = dynamic_message_merge(broken, unhex("32 01 ff"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to decode Protobuf message: RoutePeerInfo.hostname: invalid string value: data is not UTF-8 encoded");
}

TEST(DescriptorPool, RelayingStoredRecordsThroughARequest) {
  // A peer record as received from the network, with a field this node does not know.
  std::string received = encode(sample_peer()) + unhex("f2 01 02 7a 7a");
  DynamicMessage stored(route_peer_info_descriptor());
  ASSERT_TRUE(dynamic_message_merge(stored, received));
  // A record of our own, turned into its dynamic form.
  peer_rpc::RoutePeerInfo own;
  own.set_peer_id(1);
  // 42 is outside the named values. Proto3 enums are open, so the number has to survive both the
  // transcoding and the later static decode.
  own.set_udp_nat_type(static_cast<common::NatType>(42));
  DynamicMessage transcoded(route_peer_info_descriptor());
  ASSERT_TRUE(transcode_to_dynamic(transcoded, own));
  EXPECT_EQ(transcoded.encode(), encode(own));

  peer_rpc::SyncRouteInfoRequest request;
  request.set_my_peer_id(1);
  request.set_my_session_id(99);
  // This single entry is a placeholder: `set_message_field` below replaces the whole list, so the
  // final count is two and not three.
  request.mutable_peer_infos()->add_items()->set_peer_id(1);
  request.mutable_conn_peer_list();
  DynamicMessage dynamic_request(sync_route_info_request_descriptor());
  ASSERT_TRUE(dynamic_message_merge(dynamic_request, encode(request)));
  DynamicMessage items(route_peer_infos_descriptor());
  // Both records are moved from here on, and their order fixes the indexes checked later: our own
  // at 0, the relayed one at 1.
  items.add_message_field("items", std::move(transcoded));
  items.add_message_field("items", std::move(stored));
  dynamic_request.set_message_field("peer_infos", std::move(items));
  std::string sent = dynamic_request.encode();

  auto static_view = decode<peer_rpc::SyncRouteInfoRequest>(sent);
  ASSERT_TRUE(static_view);
  ASSERT_EQ(static_view->peer_infos().items_size(), 2);
  EXPECT_EQ(static_view->peer_infos().items(1).hostname(), "node-a");
  EXPECT_EQ(static_view->peer_infos().items(0).udp_nat_type(), 42);
  EXPECT_TRUE(static_view->has_conn_peer_list());
  // The next node still finds the unknown field of the relayed record.
  DynamicMessage next(sync_route_info_request_descriptor());
  ASSERT_TRUE(dynamic_message_merge(next, sent));
  EXPECT_NE(hex(next.encode()).find("f2 01 02 7a 7a"), std::string::npos);
}

TEST(TypeRegistry, EveryTopLevelMessageIsRegistered) {
  int count = 0;
  for (const auto* file : schema_files()) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      std::string url = type_url(file->message_type(i));
      EXPECT_NE(find_decoder(url), nullptr) << url;
      EXPECT_NE(find_json_reader(url), nullptr) << url;
      ++count;
    }
  }
  // The loop finds a schema message without a registration; the equal count also rules out
  // registrations beyond the schema's top-level messages.
  EXPECT_EQ(count, detail::registered_type_count());
  EXPECT_EQ(find_decoder("type.googleapis.com/api.instance.InstanceIdentifier.InstanceSelector"), nullptr);
  // The URL spells this package `error`, as the lookup below shows, although the C++ namespace is
  // `rpc_error`.
  EXPECT_EQ(find_decoder("type.googleapis.com/rpc_error.Error"), nullptr);
  auto decoded = find_decoder("type.googleapis.com/common.UUID")(unhex("08 01 20 02"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(static_cast<const common::UUID&>(**decoded).part4(), 2u);
  auto read = find_json_reader("type.googleapis.com/error.Error")(Json::parse(R"({"error_kind": null})"));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)->GetDescriptor(), rpc_error::Error::descriptor());
}

}  // namespace

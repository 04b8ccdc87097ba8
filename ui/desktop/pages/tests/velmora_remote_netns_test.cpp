// Two computers in two network namespaces joined by a veth pair, each with its own X server, stand-in core and
// mesh node, joined through their cross-network cards as a user joins them (the oracle clicks and types through
// X, reads the window through AT-SPI, the clipboard with xclip and the node's routes with the management-API
// client written over the node's schema). Needs root for the namespaces; without it the test fails with the reason.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "velmora/testing/netns.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using nlohmann::json;

TEST(VelmoraRemoteTwoComputers, AnInvitationJoinsBothAndRemovalAndSwitchOffUndoIt) {
  velmora::testing::NetLab lab;
  velmora::testing::NetNs& a = lab.add_namespace("vra");
  velmora::testing::NetNs& b = lab.add_namespace("vrb");
  lab.add_veth(a, "veth-a", b, "veth-b");
  lab.add_address(a, "veth-a", "10.76.0.1/24");
  lab.add_address(b, "veth-b", "10.76.0.2/24");
  const velmora::testing::TempDir work;
  velmora::testing::ProcessOptions options;
  options.timeout = std::chrono::milliseconds(240'000);
  const auto result = velmora::testing::run_oracle(
      (velmora::testing::source_dir() / "ui/desktop/pages/tests/oracles/remote_two_computers.py").string(),
      {(velmora::testing::bin_dir() / "velmora-remote-card-driver").string(), a.name(), b.name(), "10.76.0.1",
       "10.76.0.2", (velmora::testing::source_dir() / "node/tarnwick/testing/python").string(),
       (velmora::testing::bin_dir().parent_path() / "node/tarnwick/src/proto/tarnwick_schema.pb").string(),
       work.path().string()},
      {}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const json r = json::parse(result.out);
  EXPECT_TRUE(r["a_ready"].get<bool>()) << result.out;
  EXPECT_TRUE(r["a_enabled"].get<bool>()) << result.out;
  EXPECT_EQ(r["a_enable_message"], "已保存");
  EXPECT_TRUE(r["a_notice"].get<bool>());
  EXPECT_EQ(r["invitation_prefix"], "VL1-");
  EXPECT_TRUE(r["invitation_address"].get<std::string>().starts_with("tcp://10.76.0.1:")) << "A's veth address";
  EXPECT_TRUE(r["b_field_filled"].get<bool>()) << result.out;
  EXPECT_EQ(r["b_import_message"], "已保存") << result.out;
  EXPECT_EQ(r["b_field_after"], 0) << "a saved invitation leaves the field";
  // Each lists the other as an online device; each node's portal routes to exactly that one.
  ASSERT_TRUE(r["b_sees"].is_object()) << result.out;
  ASSERT_TRUE(r["a_sees"].is_object()) << result.out;
  EXPECT_EQ(r["b_routes"], json::array({r["b_sees"]["id"]})) << result.out;
  EXPECT_EQ(r["a_routes"], json::array({r["a_sees"]["id"]})) << result.out;
  bool b_row_online = false;
  for (const auto& row : r["b_rows"]) {
    if (row["status"] == "在线可连接" && row["subtitle"].get<std::string>().find("跨网直连") != std::string::npos) {
      b_row_online = true;
    }
  }
  EXPECT_TRUE(b_row_online) << result.out;
  // Removal takes it from B's card; switching off ends A's node.
  EXPECT_TRUE(r["b_after_remove"].is_array()) << result.out;
  EXPECT_EQ(r["b_remove_message"], "已保存");
  EXPECT_TRUE(r["a_disabled"].get<bool>());
  EXPECT_EQ(r["a_node_after"]["pid"], 0) << result.out;
  EXPECT_TRUE(r["a_node_gone"].get<bool>());
  EXPECT_FALSE(r["b_node_left_running"].get<bool>()) << "the app's end stops its node";
}

}  // namespace

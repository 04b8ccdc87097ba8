// The envelope, the session payloads and the configuration-sync payload.
#include "codec_test_support.hpp"

namespace service::ipc {
namespace {

using testing::expect_reads;
using testing::expect_refused;
using testing::read_ok;

const std::string kLogin =
    R"({"t":"Login","c":{"id":1,"is_file_transfer":false,"is_view_camera":false,"is_terminal":false,"peer_id":"","name":"","avatar":"","authorized":true,"port_forward":"","keyboard":true,"clipboard":true,"audio":true,"file":true,"file_transfer_enabled":true,"restart":true,"recording":false,"block_input":false,"privacy_mode":false,"from_switch":false}})";

TEST(DataEnvelope, TagAndContentInEitherOrderOrAsAPair) {
  expect_reads(R"({"t":"Close"})");
  expect_reads(R"({"t":"Close","c":null})", R"({"t":"Close"})");
  expect_reads(R"({"c":null,"t":"Close"})", R"({"t":"Close"})");
  expect_reads(R"({"t":"Close","x":[1,{"y":2}]})", R"({"t":"Close"})");
  expect_reads(R"(["Test",null])", R"({"t":"Test"})");
  expect_reads(R"({"t":{"Close":null}})", R"({"t":"Close"})");
  expect_reads(R"({"c":{"text":"a"},"t":"ChatMessage"})", R"({"t":"ChatMessage","c":{"text":"a"}})");
  expect_reads(" {\"t\" : \"Close\" } \n", R"({"t":"Close"})");
  expect_refused(R"({"t":"Close","c":0})", "invalid type: integer `0`, expected unit variant Data::Close");
  expect_refused(R"({"t":"Close","c":{}})", "expected unit variant Data::Close");
  expect_refused(R"({"t":"Close","t":"Close"})", "duplicate field `t`");
  expect_refused(R"({"t":"Close","c":null,"c":null})", "duplicate field `c`");
  expect_refused(R"({"t":"close"})", "unknown variant `close`, expected one of `Login`, `ChatMessage`");
  expect_refused(R"({"t":"Nothing"})", "unknown variant `Nothing`");
  expect_refused(R"({"c":null})", "missing field `t`");
  expect_refused(R"(["Test"])", "invalid length 1, expected adjacently tagged enum Data");
  expect_refused(R"("Close")", "expected adjacently tagged enum Data");
  expect_refused(R"({"t":"Close"} {"t":"Close"})", "trailing characters");
  expect_refused("{\"t\":\"Close\"", "EOF while parsing an object");
  expect_refused("{\"t\":\"Cl\xff\"}", "invalid UTF-8");
}

TEST(DataEnvelope, MissingContentByVariantKind) {
  expect_reads(R"({"t":"Options"})", R"({"t":"Options","c":null})");
  expect_reads(R"({"t":"Options","c":null})");
  expect_reads(R"({"t":"HasNoActiveConns","c":null})");
  expect_reads(R"({"t":"SyncConfig"})", R"({"t":"SyncConfig","c":null})");
  expect_refused(R"({"t":"ClickTime"})", "missing field `c`");
  expect_refused(R"({"t":"FS"})", "missing field `c`");
  expect_refused(R"({"t":"Whiteboard"})", "missing field `c`");
}

TEST(DataEnvelope, EveryVariantNameIsItsTag) {
  EXPECT_EQ(kDataVariantNames[0], "Login");
  EXPECT_EQ(kDataVariantNames[16], "FS");
  EXPECT_EQ(kDataVariantNames[59], "ControlPermissionsRemoteModify");
  EXPECT_EQ(variant_name(Data(data::HasNoActiveConns{})), "HasNoActiveConns");
  EXPECT_EQ(write_data(Data(data::CheckHwcodec{})), R"({"t":"CheckHwcodec"})");
}

TEST(SessionPayloads, LoginIsAStrictRecord) {
  expect_reads(kLogin);
  std::string reordered = kLogin;
  auto pos = reordered.find("\"id\":1,");
  reordered.erase(pos, 7);
  reordered.insert(reordered.size() - 2, ",\"id\":1,\"extra\":{\"deep\":[1]}");
  expect_reads(reordered, kLogin);
  std::string no_privacy = kLogin;
  no_privacy.replace(no_privacy.find("\"privacy_mode\":false,"), 21, "");
  expect_refused(no_privacy, "missing field `privacy_mode`");
  std::string no_id_nor_switch = kLogin;
  no_id_nor_switch.replace(no_id_nor_switch.find("\"id\":1,"), 7, "");
  no_id_nor_switch.replace(no_id_nor_switch.find(",\"from_switch\":false"), 20, "");
  expect_refused(no_id_nor_switch, "missing field `id`");
  std::string big_id = kLogin;
  big_id.replace(big_id.find("\"id\":1"), 6, "\"id\":2147483648");
  expect_refused(big_id, "invalid value: integer `2147483648`, expected i32");
  std::string float_id = kLogin;
  float_id.replace(float_id.find("\"id\":1"), 6, "\"id\":1.0");
  expect_refused(float_id, "invalid type: floating point `1.0`, expected i32");
  expect_refused(R"({"t":"Login","c":[1,false]})", "expected struct variant Data::Login");
  expect_reads(R"({"t":"SwitchPermission","c":{"enabled":true,"name":"file"}})",
               R"({"t":"SwitchPermission","c":{"name":"file","enabled":true}})");
  expect_refused(R"({"t":"ChatMessage","c":{"text":"a","text":"b"}})", "duplicate field `text`");
}

TEST(SessionPayloads, SingleValues) {
  expect_reads(R"({"t":"ClickTime","c":-5})");
  expect_refused(R"({"t":"ClickTime","c":1.5})", "invalid type: floating point");
  expect_refused(R"({"t":"UserSid","c":-1})", "invalid value: integer `-1`, expected u32");
  expect_reads(R"({"t":"UserSid","c":4294967295})");
  expect_reads(R"({"t":"OnlineStatus","c":[5,true]})");
  expect_reads(R"({"t":"OnlineStatus","c":null})");
  expect_refused(R"({"t":"OnlineStatus","c":[5,true,1]})", "trailing characters");
  expect_reads(R"({"t":"Config","c":["x",null]})");
  expect_reads(R"({"t":"Config","c":["x","y"]})");
  expect_refused(R"({"t":"Config","c":["x"]})", "invalid length 1, expected a tuple of size 2");
  expect_reads(R"({"t":"Options","c":{"a":"1","a":"2","b":""}})", R"({"t":"Options","c":{"a":"2","b":""}})");
  expect_refused(R"({"t":"Options","c":{"a":1}})", "expected a string");
  expect_refused(R"({"t":"Options","c":[]})", "expected a map");
  expect_reads(R"({"t":"NatType","c":-3})");
  expect_reads(R"({"t":"ConfirmedKey","c":[[],[1,255]]})");
  expect_refused(R"({"t":"ConfirmedKey","c":[[256],[]]})", "invalid value: integer `256`, expected u8");
  expect_reads(R"({"t":"RawMessage","c":[0,255]})");
  expect_refused(R"({"t":"RawMessage","c":[256]})", "invalid value");
  expect_refused(R"({"t":"RawMessage","c":"ab"})", "expected a sequence");
  expect_reads(R"({"t":"Theme","c":"dark"})");
  expect_reads(R"({"t":"VoiceCallResponse","c":true})");
  expect_refused(R"({"t":"VoiceCallResponse","c":1})", "expected a boolean");
  expect_reads(R"({"t":"VideoConnCount","c":2})");
  expect_reads(R"({"t":"VideoConnCount","c":null})");
  expect_refused(R"({"t":"VideoConnCount","c":-1})", "invalid value");
  expect_refused(R"({"t":"ControllingSessionCount","c":null})", "invalid type: null");
  expect_reads(R"({"t":"ControllingSessionCount","c":18446744073709551615})");
  expect_reads(R"({"t":"RemoveTrustedDevices","c":[[104,105],"hi",[]]})",
               R"({"t":"RemoveTrustedDevices","c":[[104,105],[104,105],[]]})");
  expect_reads(R"({"t":"InstallOption","c":["a","b"]})");
  expect_reads(R"({"t":"HwCodecConfig","c":"{}"})");
  expect_reads(R"({"t":"ControlPermissionsRemoteModify","c":false})");
  expect_reads(R"({"t":"Theme","c":"a\nb\u0001\u00e9"})", "{\"t\":\"Theme\",\"c\":\"a\\nb\\u0001\xC3\xA9\"}");
}

TEST(SessionPayloads, ProxySettingsAreLenientInTheirMembers) {
  expect_reads(R"({"t":"Socks","c":{}})", R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})");
  expect_reads(R"({"t":"Socks","c":null})");
  expect_reads(R"({"t":"Socks","c":{"proxy":"p"}})", R"({"t":"Socks","c":{"proxy":"p","username":"","password":""}})");
  expect_reads(R"({"t":"Socks","c":{"proxy":5,"username":null,"password":true}})",
               R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})");
  // An array or object in a member's place gives the empty text in both orders of the envelope.
  expect_reads(R"({"t":"Socks","c":{"proxy":[1]}})", R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})");
  expect_reads(R"({"c":{"proxy":[1]},"t":"Socks"})", R"({"t":"Socks","c":{"proxy":"","username":"","password":""}})");
  expect_reads(R"({"t":"Socks","c":["a"]})", R"({"t":"Socks","c":{"proxy":"a","username":"","password":""}})");
  expect_refused(R"({"t":"Socks","c":["a","b","c","d"]})");
  expect_refused(R"({"t":"Socks","c":{"proxy":"a","proxy":"b"}})", "duplicate field `proxy`");
  expect_refused(R"({"t":"Socks","c":"a"})", "expected struct Socks5Server");
  expect_reads(R"({"t":"SocksWs","c":null})");
  expect_reads(R"({"t":"SocksWs","c":[null,"Y"]})");
  expect_reads(R"({"t":"SocksWs","c":[{"proxy":"h:1","username":"u","password":"p"},"N"]})");
  expect_refused(R"({"t":"SocksWs","c":[null]})", "invalid length 1");
}

TEST(SyncConfigPayload, WritesTheRecordsInOrder) {
  expect_reads(
      R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})");
  SyncConfigPair pair;
  pair.config.id = "123";
  pair.config.key_pair = {velmora::Bytes{1, 2}, velmora::Bytes{3}};
  pair.config.keys_confirmed["srv"] = true;
  pair.config2.nat_type = -1;
  pair.config2.socks = Socks5Server{"h:1", "u", "p"};
  pair.config2.options["k"] = "v";
  std::string text = write_data(Data(data::SyncConfig{pair}));
  EXPECT_EQ(text,
            R"({"t":"SyncConfig","c":[{"id":"123","enc_id":"","password":"","salt":"","key_pair":[[1,2],[3]],"key_confirmed":false,"keys_confirmed":{"srv":true}},{"rendezvous_server":"","nat_type":-1,"serial":0,"unlock_pin":"","trusted_devices":"","socks":{"proxy":"h:1","username":"u","password":"p"},"options":{"k":"v"}}]})");
  auto back = read_ok(text);
  EXPECT_EQ(std::get<data::SyncConfig>(back).value, pair);
}

TEST(SyncConfigPayload, ToleratesWrongKindsButNotShape) {
  auto read_pair = [](const std::string& c) -> std::optional<SyncConfigPair> {
    auto m = read_data(R"({"t":"SyncConfig","c":)" + c + "}");
    if (!m) return std::nullopt;
    auto v = std::get<data::SyncConfig>(*m).value;
    return v ? v : std::optional<SyncConfigPair>(SyncConfigPair{});
  };
  auto defaults = read_pair("[{},{}]");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, SyncConfigPair{});
  EXPECT_EQ(read_pair("[[],[]]"), SyncConfigPair{});
  auto lenient = read_pair(R"([{"id":5,"key_confirmed":"yes"},{"nat_type":"x","serial":4294967296,"unlock_pin":7}])");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(*lenient, SyncConfigPair{});
  auto nested = read_pair(R"([{"keys_confirmed":{"a":true,"b":1},"key_pair":[[1,2],[3,4],[5]],"salt":{"x":1}},{"options":{"a":"1","a":"2"}}])");
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->config.keys_confirmed.empty());
  EXPECT_TRUE(nested->config.key_pair.first.empty());
  EXPECT_TRUE(nested->config.salt.empty());
  EXPECT_EQ(nested->config2.options.at("a"), "2");
  auto positional = read_pair(R"([["a","b"],{"color":"red","trusted_devices":"t"}])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->config.id, "a");
  EXPECT_EQ(positional->config.enc_id, "b");
  EXPECT_EQ(positional->config2.trusted_devices, "t");
  EXPECT_FALSE(read_pair("[{}]"));
  EXPECT_FALSE(read_pair("[{},{},{}]"));
  EXPECT_FALSE(read_pair("{}"));
  EXPECT_FALSE(read_pair(R"([{"id":"a","id":"b"},{}])"));
  EXPECT_FALSE(read_pair(R"([{},{"nat_type":1,"nat_type":2}])"));
  EXPECT_FALSE(read_pair(R"([{},{"socks":5}])"));
  auto no_socks = read_pair(R"([{},{"socks":null}])");
  ASSERT_TRUE(no_socks);
  EXPECT_FALSE(no_socks->config2.socks);
  EXPECT_FALSE(read_pair("nul"));
  EXPECT_FALSE(read_pair(R"([[1,2,3,4,5,6,7,8],{}])"));
}

TEST(DataEnvelope, QuestionsHaveTheirWireForm) {
  EXPECT_EQ(write_data(Data(data::Options{})), R"({"t":"Options","c":null})");
  EXPECT_EQ(write_data(Data(data::SyncConfig{})), R"({"t":"SyncConfig","c":null})");
  EXPECT_EQ(write_data(Data(data::HasNoActiveConns{})), R"({"t":"HasNoActiveConns","c":null})");
  EXPECT_EQ(write_data(Data(data::Socks{})), R"({"t":"Socks","c":null})");
}

}  // namespace
}  // namespace service::ipc

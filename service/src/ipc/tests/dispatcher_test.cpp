// The request dispatcher on a connected socket pair: each request is handed to it as the connection loop would,
// and the answer (or its absence) is read on the other end.
#include "service/ipc/dispatcher.hpp"

#include <boost/asio/local/connect_pair.hpp>

#include "service/common/tls_cache.hpp"
#include "service/config/config.hpp"
#include "service/config/local_config.hpp"
#include "service/config/settings.hpp"
#include "service/ipc/main_channel_platform.hpp"
#include "service/ipc/service_hooks.hpp"
#include "service_sandbox.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::ipc {
namespace {

namespace asio = boost::asio;

class DispatcherTest : public service::testing::ServiceSandbox {
 protected:
  void SetUp() override {
    ServiceSandbox::SetUp();
    reset_service_hooks();
    common::reset_tls_cache();
    UnixSocket a(io_), b(io_);
    asio::local::connect_pair(a, b);
    server_.emplace(std::move(a), clock_);
    client_.emplace(std::move(b), clock_);
    DispatcherOptions options;
    options.clock = &clock_;
    options.state = &state_;
    options.records_stored = [this] { ++stores_; };
    options.switch_code_issued = [this](const std::string& code) { issued_codes_.push_back(code); };
    dispatcher_.emplace(std::move(options));
  }

  // Dispatches `request` and returns the answer that arrived, none when there was none.
  std::optional<Data> ask(Data request) {
    return velmora::testing::run_coro(io_, [&]() -> asio::awaitable<std::optional<Data>> {
      co_await dispatcher_->dispatch(std::move(request), *server_, PeerCredentials{});
      // Nothing more is sent after the dispatcher returned: an answer is in the socket now or never.
      ::shutdown(server_->socket().native_handle(), SHUT_WR);
      auto next = co_await ipc_connection_next(*client_);
      if (!next || !next->has_value()) co_return std::nullopt;
      co_return std::move(**next);
    }());
  }
  void SetUpPair() {
    UnixSocket a(io_), b(io_);
    asio::local::connect_pair(a, b);
    server_.emplace(std::move(a), clock_);
    client_.emplace(std::move(b), clock_);
  }
  std::optional<std::string> read(const std::string& key) {
    SetUpPair();
    auto answer = ask(Data(data::Config{key, std::nullopt}));
    EXPECT_TRUE(answer && std::holds_alternative<data::Config>(*answer)) << key;
    if (!answer) return std::nullopt;
    const auto& config = std::get<data::Config>(*answer);
    EXPECT_EQ(config.name, key);
    return config.value;
  }
  std::optional<std::string> write(const std::string& key, const std::string& value) {
    SetUpPair();
    auto answer = ask(Data(data::Config{key, value}));
    if (!answer) return std::nullopt;
    return std::get<data::Config>(*answer).value.value_or("<no value>");
  }
  template <class T>
  std::optional<T> reply(Data request) {
    SetUpPair();
    auto answer = ask(std::move(request));
    if (!answer) return std::nullopt;
    EXPECT_TRUE(std::holds_alternative<T>(*answer));
    return std::get<T>(std::move(*answer));
  }

  asio::io_context io_;
  velmora::async::ManualClock clock_;
  ProcessState state_;
  int stores_ = 0;
  std::optional<IpcConnection> server_, client_;
  std::optional<RequestDispatcher> dispatcher_;
  std::vector<std::string> issued_codes_;  // what the switch-grant registration was handed
};

TEST_F(DispatcherTest, ConfigReadsAnswerEveryKey) {
  config::Config::set_option("velmora-virtual-display", "Y");
  config::Config::set_option("velmora-display-name", "Desk");
  EXPECT_EQ(read("velmora-virtual-display-enabled"), "Y");  // the option of another name
  EXPECT_EQ(read("velmora-display-name"), "Desk");
  EXPECT_EQ(read("permanent-password-set"), "N");
  EXPECT_EQ(read("allow-display-wakelock"), "false");
  EXPECT_EQ(read("hide_cm"), "false");
  EXPECT_EQ(read("fingerprint"), std::nullopt);  // the key is not confirmed yet
  EXPECT_EQ(read("voice-call-input"), std::nullopt);
  EXPECT_EQ(read("foo"), std::nullopt);
  const std::string id = *read("id");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(read("id"), id);
  const auto servers = *read("rendezvous_servers");
  EXPECT_EQ(read("rendezvous_server"), config::Config::get_rendezvous_server() + "," + servers);
  const auto key = config::Config::get_key_pair().second;
  EXPECT_EQ(read("velmora-public-key")->size(), 44u);
  config::Config::set_key_confirmed(true);
  EXPECT_EQ(read("fingerprint"), public_key_fingerprint(key));
  // Without the device-authorisation rows (a dispatcher given none) their keys answer as unknown keys.
  for (const char* row : {"velmora-device-auth", "velmora-device-incoming", "velmora-incoming-pair",
                          "velmora-file-progress", "velmora-incoming-history", "velmora-file-progress-cancel:task"}) {
    EXPECT_EQ(read(row), std::nullopt) << row;
  }
}

TEST_F(DispatcherTest, ConfigWritesAnswerOnlyTheirKeys) {
  // Each write's answer, and whether the records went to the service after it (every write that was made).
  struct WakelockCase {
    const char* value;
    const char* forced;   // the override setting, none when null
    const char* fallback; // the default setting, none when null
    std::string answer;
    bool stored;
    std::string after;    // the stored option afterwards
  };
  const WakelockCase wakelock[] = {
      {"yes", nullptr, nullptr, "阻止息屏设置不可修改", false, ""},
      {"y", nullptr, nullptr, "阻止息屏设置不可修改", false, ""},
      {"Y", nullptr, nullptr, "Y", true, "Y"},
      {"N", "N", nullptr, "阻止息屏设置不可修改", false, "Y"},
      // An empty value removes the stored one; a default of "Y" still reads back, so the write did not take, but
      // it was made.
      {"", nullptr, "Y", "阻止息屏设置未保存", true, ""},
      {"N", nullptr, "Y", "N", true, "N"},
      {"", nullptr, nullptr, "", true, ""},
  };
  for (const WakelockCase& c : wakelock) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    if (c.forced) config::override_settings().set("allow-display-wakelock", c.forced);
    if (c.fallback) config::default_settings().set("allow-display-wakelock", c.fallback);
    const int before = stores_;
    EXPECT_EQ(write("allow-display-wakelock", c.value), c.answer);
    EXPECT_EQ(stores_ > before, c.stored);
    config::override_settings().clear();
    config::default_settings().clear();
    EXPECT_EQ(config::Config::get_option("allow-display-wakelock"), c.after);
  }
  EXPECT_EQ(write("allow-display-wakelock", "Y"), "Y");
  EXPECT_EQ(read("allow-display-wakelock"), "true");

  const std::string id = *read("id");
  EXPECT_EQ(write("id", ""), std::nullopt);
  EXPECT_TRUE(logs_.contains(velmora::log::Level::Warn, "Ignoring empty id write over IPC"));
  EXPECT_EQ(read("id"), id);
  EXPECT_EQ(write("id", "123456789"), std::nullopt);  // written, not answered
  EXPECT_EQ(read("id"), "123456789");
  EXPECT_EQ(logs_.count(velmora::log::Level::Info, "id updated"), 1u);

  EXPECT_EQ(write("unlock-pin", "4321"), std::nullopt);
  EXPECT_EQ(read("unlock-pin"), "4321");
  EXPECT_EQ(write("voice-call-input", "Mic"), std::nullopt);
  EXPECT_EQ(read("voice-call-input"), "Mic");
  EXPECT_EQ(write("permanent-password", "Secret-1234"), "Y");
  EXPECT_EQ(read("permanent-password-set"), "Y");
  config::builtin_settings().set("disable-change-permanent-password", "Y");
  logs_.clear();
  EXPECT_EQ(write("permanent-password", "Other-1234"), "N");
  EXPECT_TRUE(logs_.contains(velmora::log::Level::Warn, "Changing permanent password is disabled"));
  EXPECT_EQ(logs_.count(velmora::log::Level::Info, "permanent-password updated"), 0u);

  for (const char* row : {"velmora-pair-decision", "velmora-controller-revoke", "velmora-file-progress-cancel"}) {
    EXPECT_EQ(write(row, "x"), std::nullopt) << row;
  }
  EXPECT_EQ(write("foo", "bar"), std::nullopt);
  EXPECT_EQ(config::Config::get_option("foo"), "");
  // Nothing of a secret reached the log.
  for (const auto& record : logs_.records()) {
    EXPECT_EQ(record.message.find("Secret-1234"), std::string::npos);
    EXPECT_EQ(record.message.find("4321"), std::string::npos);
  }
}

TEST_F(DispatcherTest, SideSwitchCodesLiveTenSecondsAndAreConsumedOnce) {
  auto issued = reply<data::SwitchSidesRequest>(Data(data::SwitchSidesRequest{"peer-1"}));
  ASSERT_TRUE(issued);
  ASSERT_EQ(issued->value.size(), 36u);
  // Each code handed out goes to the registration exactly as handed out.
  EXPECT_EQ(issued_codes_, std::vector<std::string>{issued->value});
  auto check = [&](std::string uuid, SwitchUuidAction action) {
    auto answer = reply<data::SwitchSidesUuid>(Data(data::SwitchSidesUuid{std::move(uuid), "peer-1", action, std::nullopt}));
    return answer ? answer->answer : std::nullopt;
  };
  EXPECT_EQ(check(issued->value, SwitchUuidAction::Check), true);
  EXPECT_EQ(check(issued->value, SwitchUuidAction::Check), true);
  EXPECT_EQ(check(issued->value, SwitchUuidAction::Consume), true);
  EXPECT_EQ(check(issued->value, SwitchUuidAction::Consume), false);
  EXPECT_EQ(check("not a uuid", SwitchUuidAction::Check), false);
  auto fresh = reply<data::SwitchSidesRequest>(Data(data::SwitchSidesRequest{"peer-1"}));
  clock_.advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(check(fresh->value, SwitchUuidAction::Check), true);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(check(fresh->value, SwitchUuidAction::Check), false);
  // A request that already carries an answer is not answered.
  EXPECT_FALSE(reply<data::SwitchSidesUuid>(Data(data::SwitchSidesUuid{fresh->value, "peer-1", SwitchUuidAction::Check, true})));
}

TEST_F(DispatcherTest, StatusAndStoreRequests) {
  EXPECT_EQ(reply<data::HasNoActiveConns>(Data(data::HasNoActiveConns{}))->value, true);
  EXPECT_FALSE(reply<data::HasNoActiveConns>(Data(data::ControllingSessionCount{1})));
  EXPECT_EQ(reply<data::HasNoActiveConns>(Data(data::HasNoActiveConns{}))->value, false);
  reply<data::HasNoActiveConns>(Data(data::ControllingSessionCount{0}));
  EXPECT_EQ(reply<data::HasNoActiveConns>(Data(data::HasNoActiveConns{}))->value, true);
  EXPECT_FALSE(reply<data::HasNoActiveConns>(Data(data::HasNoActiveConns{true})));

  EXPECT_EQ(reply<data::VideoConnCount>(Data(data::VideoConnCount{}))->value, 0u);
  EXPECT_EQ(reply<data::ControlPermissionsRemoteModify>(Data(data::ControlPermissionsRemoteModify{}))->value,
            std::nullopt);
  const auto system = reply<data::SystemInfo>(Data(data::SystemInfo{}));
  EXPECT_TRUE(system->value->starts_with("log_path: ")) << *system->value;

  EXPECT_FALSE(reply<data::ConfirmedKey>(Data(data::ConfirmedKey{data::KeyPairValue{}})));
  EXPECT_EQ(reply<data::ConfirmedKey>(Data(data::ConfirmedKey{}))->value, std::nullopt);

  EXPECT_FALSE(reply<data::Socks>(Data(data::Socks{Socks5Server{"socks5://127.0.0.1:1080", "u", "p"}})));
  EXPECT_EQ(reply<data::Socks>(Data(data::Socks{}))->value->proxy, "socks5://127.0.0.1:1080");
  EXPECT_EQ(logs_.count(velmora::log::Level::Info, "server restart"), 1u);
  reply<data::Socks>(Data(data::Socks{Socks5Server{"", "u", "p"}}));
  EXPECT_EQ(reply<data::Socks>(Data(data::Socks{}))->value, std::nullopt);
  const auto socks_ws = reply<data::SocksWs>(Data(data::SocksWs{}));
  EXPECT_EQ(socks_ws->value, (data::SocksWsValue{std::nullopt, ""}));

  config::LocalConfig::set_option("lang", "br");
  EXPECT_EQ(reply<data::WaylandScreencastRestoreToken>(Data(data::WaylandScreencastRestoreToken{"lang", "get"}))->second,
            "pt-br");
  auto webrtc = [&] {
    return reply<data::WaylandScreencastRestoreToken>(Data(data::WaylandScreencastRestoreToken{"enable-webrtc", "get"}))
        ->second;
  };
  EXPECT_EQ(webrtc(), "");  // the built-in server is the official one
  config::Config::set_option("custom-rendezvous-server", "rs.example.com:21116");
  EXPECT_EQ(webrtc(), "N");
  EXPECT_FALSE(reply<data::WaylandScreencastRestoreToken>(Data(data::WaylandScreencastRestoreToken{"lang", "GET"})));
  reply<data::WaylandScreencastRestoreToken>(Data(data::WaylandScreencastRestoreToken{"lang", "clear"}));
  EXPECT_EQ(config::LocalConfig::get_option("lang"), "");

  // Kinds the dispatcher does not serve, and those waiting for other components, are released unanswered.
  EXPECT_FALSE(reply<data::CheckHwcodec>(Data(data::CheckHwcodec{})));
  EXPECT_FALSE(reply<data::HwCodecConfig>(Data(data::HwCodecConfig{})));
  EXPECT_FALSE(reply<data::Test>(Data(data::Test{})));
  EXPECT_FALSE(reply<data::InstallOption>(Data(data::InstallOption{})));
}

// Records served from the defaults because a file could not be read are not handed out: a peer that took them
// (the user's agent, at its start) stored them over its own good records. The request is answered without
// records, with a warning naming the file, until a change replaces the file; pushed records are taken as before.
TEST_F(DispatcherTest, RecordsFromAFileThatWasNotReadAreNotHandedOut) {
  std::filesystem::create_directories(config_file("2").parent_path());
  velmora::testing::write_file(config_file("2"), "[options]\nwhitelist = '10.0.0.1'\nrendezvous_server = 'cut\n");
  auto answer = reply<data::SyncConfig>(Data(data::SyncConfig{}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, std::nullopt);
  EXPECT_TRUE(logs_.contains(velmora::log::Level::Warn, "Not handing out the configuration records: '" +
                                                            config_file("2").string() + "' was not read whole"));
  SyncConfigPair pushed{config::Config::get(), config::Config2{}};
  pushed.config2.options["whitelist"] = "10.0.0.2";
  EXPECT_EQ(reply<data::SyncConfig>(Data(data::SyncConfig{pushed}))->value, std::nullopt);
  answer = reply<data::SyncConfig>(Data(data::SyncConfig{}));
  ASSERT_TRUE(answer && answer->value);
  EXPECT_EQ(answer->value->config2.options, pushed.config2.options);
}

TEST_F(DispatcherTest, BulkWritesRestartWhatTheirOptionsFeed) {
  auto options_with = [&](std::map<std::string, std::string> changes) {
    auto options = config::Config2::get().options;
    for (auto& [k, v] : changes) options[k] = v;
    logs_.clear();
    reply<data::Options>(Data(data::Options{options}));
  };
  common::tls_cache_upsert("https://host:443", common::TlsType::NativeTls, false);
  options_with({{"allow-insecure-tls-fallback", "Y"}});
  EXPECT_EQ(common::tls_cache_get_type("https://host:443"), std::nullopt);
  EXPECT_EQ(logs_.count(velmora::log::Level::Info, "server restart"), 1u);

  common::tls_cache_upsert("https://host:443", common::TlsType::NativeTls, false);
  options_with({{"stop-service", "Y"}, {"api-server", "http://api"}});
  EXPECT_EQ(logs_.count(velmora::log::Level::Info, "server restart"), 1u);
  EXPECT_EQ(common::tls_cache_get_type("https://host:443"), common::TlsType::NativeTls);

  // The server list option counts from serial 4 on; the same servers in another order are a change.
  auto record = config::Config2::get();
  record.serial = 4;
  record.options["rendezvous-servers"] = "a.example,b.example";
  config::Config2::set(record);
  options_with({{"rendezvous-servers", "b.example,a.example"}});
  EXPECT_EQ(logs_.count(velmora::log::Level::Info, "server restart"), 1u);

  options_with({{"audio-input", "Mic 2"}});
  EXPECT_EQ(logs_.count(velmora::log::Level::Info, "restart the audio service, freezing now..."), 1u);
  EXPECT_TRUE(audio_restart_requested());
  options_with({{"voice-call-input", "Headset"}});
  EXPECT_EQ(get_voice_call_input_device(), "Headset");
  options_with({{"voice-call-input", "Headset"}});
  EXPECT_EQ(logs_.count(velmora::log::Level::Info, "restart the audio service, freezing now..."), 0u);

  // A synchronisation with the records as stored writes nothing and restarts nothing.
  const auto stored = std::filesystem::last_write_time(config_file("2"));
  logs_.clear();
  reply<data::SyncConfig>(Data(data::SyncConfig{SyncConfigPair{config::Config::get(), config::Config2::get()}}));
  EXPECT_EQ(std::filesystem::last_write_time(config_file("2")), stored);
  EXPECT_EQ(logs_.count(velmora::log::Level::Info, "server restart"), 0u);
  EXPECT_GT(stores_, 0);
}

TEST(SetVoiceCallInput, ForceReplacesAndTheSameDeviceChangesNothing) {
  reset_service_hooks();
  velmora::log::ScopedLogCapture logs;
  set_voice_call_input("Mic", true);
  set_voice_call_input("Mic", true);
  set_voice_call_input("Other", false);
  EXPECT_EQ(get_voice_call_input_device(), "Mic");
  EXPECT_EQ(logs.count(velmora::log::Level::Info, "restart the audio service, freezing now..."), 1u);
  set_voice_call_input(std::nullopt, true);
  EXPECT_EQ(get_voice_call_input_device(), std::nullopt);
  EXPECT_EQ(clipboard_context_send(1, {}), 0);
  EXPECT_EQ(public_key_fingerprint(std::vector<std::uint8_t>{0xab, 0xcd, 0xef, 0x01, 0x23}), "abcd ef01 23");
  EXPECT_EQ(public_key_fingerprint(std::vector<std::uint8_t>(32, 0)).size(), 79u);
  EXPECT_EQ(public_key_fingerprint({}), "");
}

// A platform layer that records what reaches it.
class RecordingPlatform final : public MainChannelPlatform {
 public:
  void start(velmora::async::Clock&) override { calls.push_back("start"); }
  std::string permission_status_json() override { return R"({"screen":true})"; }
  asio::awaitable<bool> capture_check(velmora::async::Clock&) override {
    calls.push_back("capture");
    co_return captured;
  }
  std::string virtual_display_state_json() override { return R"({"running":false})"; }
  asio::awaitable<std::optional<std::string>> stop_all_virtual_displays(velmora::async::Clock&) override {
    calls.push_back("stop displays");
    co_return stop_failure;
  }
  void start_hwcodec_check() override { calls.push_back("hwcodec check"); }
  void set_hwcodec_config(std::string_view json) override { calls.push_back("hwcodec set " + std::string(json)); }
  std::optional<std::string> hwcodec_config_json() override { return hwcodec; }
  void switch_privacy_mode_impl(std::string_view key) override {
    calls.push_back("privacy impl " + std::string(key) + " stored " + config::Config::get_option("privacy-mode-impl-key"));
  }
  void release_held_keys_at_exit() override { calls.push_back("keys"); }
  void turn_off_privacy_mode() override { calls.push_back("privacy off"); }

  std::vector<std::string> calls;
  bool captured = true;
  std::optional<std::string> stop_failure;
  std::optional<std::string> hwcodec;
};

class ExitRecorder final : public ProcessControl {
 public:
  void terminate_application() override { calls.push_back("terminate"); }
  void exit_process(int status) override { calls.push_back("exit " + std::to_string(status)); }
  std::vector<std::string> calls;
};

class PlatformRows : public DispatcherTest {
 protected:
  void SetUp() override {
    DispatcherTest::SetUp();
    with_platform(true, false);
  }
  void with_platform(bool present, bool server_process) {
    DispatcherOptions options;
    options.clock = &clock_;
    options.state = &state_;
    options.process = &exits_;
    options.server_process = server_process;
    options.records_stored = [this] { ++stores_; };
    options.platform = present ? &platform_ : nullptr;
    dispatcher_.emplace(std::move(options));
  }
  RecordingPlatform platform_;
  ExitRecorder exits_;
};

TEST_F(PlatformRows, ReadsAndRequestsReachThePlatform) {
  EXPECT_EQ(read("velmora-permission-status"), R"({"screen":true})");
  EXPECT_EQ(read("velmora-virtual-display"), R"({"running":false})");
  EXPECT_EQ(read("velmora-capture-check"), "true");
  platform_.captured = false;
  EXPECT_EQ(read("velmora-capture-check"), "false");

  EXPECT_EQ(write("velmora-virtual-display-stop", "ignored"), "");
  platform_.stop_failure = "busy";
  EXPECT_EQ(write("velmora-virtual-display-stop", ""), "busy");

  SetUpPair();
  EXPECT_FALSE(ask(Data(data::CheckHwcodec{})));
  SetUpPair();
  EXPECT_FALSE(ask(Data(data::HwCodecConfig{std::string(R"({"signature":1})")})));
  auto none = reply<data::HwCodecConfig>(Data(data::HwCodecConfig{std::nullopt}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->value, std::nullopt);  // nothing set in this process
  platform_.hwcodec = R"({"signature":1,"ram_encode":[],"ram_decode":[]})";
  auto set = reply<data::HwCodecConfig>(Data(data::HwCodecConfig{std::nullopt}));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->value, platform_.hwcodec);

  // The implementation is switched before the options are stored.
  EXPECT_TRUE(reply<data::Options>(Data(data::Options{TextMap{{"privacy-mode-impl-key", "privacy_mode_impl_macos"}}})));
  EXPECT_EQ(config::Config::get_option("privacy-mode-impl-key"), "privacy_mode_impl_macos");
  EXPECT_EQ(platform_.calls, (std::vector<std::string>{"capture", "capture", "stop displays", "stop displays",
                                                       "hwcodec check", "hwcodec set {\"signature\":1}",
                                                       "privacy impl privacy_mode_impl_macos stored "}));
}

TEST_F(PlatformRows, TheCloseRequestReleasesKeysAndTurnsPrivacyOffOnlyInTheServer) {
  SetUpPair();
  EXPECT_FALSE(ask(Data(data::Close{})));
  EXPECT_EQ(platform_.calls, std::vector<std::string>{"keys"});
  EXPECT_EQ(exits_.calls, std::vector<std::string>{"exit 255"});
  with_platform(true, true);
  platform_.calls.clear();
  SetUpPair();
  EXPECT_FALSE(ask(Data(data::Close{})));
  EXPECT_EQ(platform_.calls, (std::vector<std::string>{"keys", "privacy off"}));
}

TEST_F(PlatformRows, WithoutAPlatformTheRowsAreUnknown) {
  with_platform(false, true);
  for (const char* key : {"velmora-permission-status", "velmora-virtual-display", "velmora-capture-check"}) {
    EXPECT_EQ(read(key), std::nullopt) << key;  // as an unknown key
  }
  EXPECT_EQ(write("velmora-virtual-display-stop", ""), std::nullopt);
  SetUpPair();
  EXPECT_FALSE(ask(Data(data::HwCodecConfig{std::nullopt})));
  SetUpPair();
  EXPECT_FALSE(ask(Data(data::Close{})));
  EXPECT_EQ(exits_.calls, std::vector<std::string>{"exit 255"});
  EXPECT_TRUE(platform_.calls.empty());
}

}  // namespace
}  // namespace service::ipc

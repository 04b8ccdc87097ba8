// The dispatcher's switch over the message kinds, with the kinds that answer from process state and the store.
// The "Config" request by key is in config_requests.cpp.
#include "service/ipc/dispatcher.hpp"

#include <unistd.h>

#include "service/tools/tools.hpp"
#include "service/config/app_name.hpp"
#include "service/config/config.hpp"
#include "service/config/local_config.hpp"
#include "service/config/records_listener.hpp"
#include "service/config/util.hpp"
#include "service/ipc/option_effects.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/base/uuid.hpp"
#include "velmora/log/log.hpp"

namespace service::ipc {

namespace {

constexpr std::string_view kLogTarget = "libparlane::ipc";

class ExitingProcessControl final : public ProcessControl {
 public:
  void terminate_application() override {}
  void exit_process(int status) override { ::_exit(status); }
};

// The position of variant T in `Data`.
template <class T, class V>
struct IndexOf;
template <class T, class... Ts>
struct IndexOf<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool matches[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
      if (matches[i]) return i;
    }
    return sizeof...(Ts);
  }();
};

template <class T>
constexpr std::size_t kind_of() {
  return IndexOf<T, Data>::value;
}

std::string path_text(const std::filesystem::path& path) {
  const std::string text = path.string();
  return velmora::is_valid_utf8(text) ? text : std::string();
}

}  // namespace

ProcessControl& default_process_control() {
  static ExitingProcessControl control;
  return control;
}

RequestDispatcher::RequestDispatcher(DispatcherOptions options) : options_(std::move(options)) {}

void RequestDispatcher::stored() {
  if (options_.records_stored) options_.records_stored();
}

boost::asio::awaitable<void> RequestDispatcher::answer(IpcConnection& connection, Data message,
                                                       velmora::SourceLocation where) {
  auto sent = co_await ipc_connection_send(connection, message);
  if (!sent) {
    VELMORA_LOG_DEBUG(kLogTarget, "{:?} at {}:{}:{}:{}", sent.error().message, kLogTarget, where.file_name(),
                      where.line(), where.column());
  }
}

boost::asio::awaitable<void> RequestDispatcher::close_sequence() {
  VELMORA_LOG_INFO(kLogTarget, "Receive close message");
  if (options_.platform != nullptr) {
    options_.platform->release_held_keys_at_exit();
    if (options_.server_process) options_.platform->turn_off_privacy_mode();
  }
  if (options_.main_process) {
    std::error_code ec;
    std::filesystem::remove(config::Config::ipc_path(""), ec);
    co_await clock().sleep_for(std::chrono::milliseconds(1500));
    const auto app = velmora::paths::PlatformPaths::current()->applications() / (config::get_app_name() + ".app");
    tools::start_tool("/usr/bin/open", std::vector<std::string>{"-n", app.string()});
    co_await clock().sleep_for(std::chrono::milliseconds(300));
    options_.process->terminate_application();
  }
  options_.process->exit_process(255);
}

boost::asio::awaitable<void> RequestDispatcher::sync_config(std::optional<SyncConfigPair> pair,
                                                            IpcConnection& connection) {
  if (!pair) {
    // Records served from the defaults because their file could not be read are not the device's: the peer would
    // take them over its own. It is answered without records and keeps what it has.
    if (auto file = config::record_file_not_read()) {
      VELMORA_LOG_WARN(kLogTarget, "Not handing out the configuration records: '{}' was not read whole",
                       file->string());
      co_await answer(connection, Data(data::SyncConfig{}));
      co_return;
    }
    Data reply(data::SyncConfig{SyncConfigPair{config::Config::get(), config::Config2::get()}});
    co_await answer(connection, std::move(reply));
    co_return;
  }
  PendingOptionEffects effects;
  config::Config::set(std::move(pair->config));
  config::Config2::set(std::move(pair->config2));
  stored();
  co_await answer(connection, Data(data::SyncConfig{}));
}

boost::asio::awaitable<void> RequestDispatcher::options_request(std::optional<TextMap> options,
                                                                IpcConnection& connection) {
  if (!options) {
    Data reply(data::Options{config::Config::get_options()});
    co_await answer(connection, std::move(reply));
    co_return;
  }
  PendingOptionEffects effects;
  // The implementation is switched before the new options are stored.
  if (auto key = options->find("privacy-mode-impl-key"); key != options->end() && options_.platform != nullptr) {
    options_.platform->switch_privacy_mode_impl(key->second);
  }
  config::Config::set_options(std::move(*options));
  stored();
  co_await answer(connection, Data(data::Options{}));
}

boost::asio::awaitable<void> RequestDispatcher::socks_request(std::optional<Socks5Server> socks,
                                                              IpcConnection& connection) {
  if (!socks) {
    Data reply(data::Socks{config::Config::get_socks()});
    co_await answer(connection, std::move(reply));
    co_return;
  }
  if (socks->proxy.empty()) {
    config::Config::set_socks(std::nullopt);
  } else {
    config::Config::set_socks(std::move(*socks));
  }
  stored();
  restart_rendezvous_mediator();
  VELMORA_LOG_INFO(kLogTarget, "socks updated");
}

boost::asio::awaitable<void> RequestDispatcher::restore_token_request(data::WaylandScreencastRestoreToken request,
                                                                      IpcConnection& connection) {
  if (request.second == "clear") {
    config::LocalConfig::set_option(request.first, "");
    Data reply(data::WaylandScreencastRestoreToken{request.first, ""});
    co_await answer(connection, std::move(reply));
  } else if (request.second == "get") {
    Data reply(data::WaylandScreencastRestoreToken{request.first, get_local_option_with_defaults(request.first)});
    co_await answer(connection, std::move(reply));
  }
}

boost::asio::awaitable<void> RequestDispatcher::hwcodec_config_request(std::optional<std::string> text,
                                                                      IpcConnection& connection) {
  MainChannelPlatform* platform = options_.platform;
  if (platform == nullptr) co_return;
  if (text) {
    platform->set_hwcodec_config(*text);
    co_return;
  }
  Data reply(data::HwCodecConfig{platform->hwcodec_config_json()});
  co_await answer(connection, std::move(reply));
}

// The answer to a request that is answered from state, or none for the kinds that change state or are released.
// Requests with waits of their own are handled in dispatch() itself.
std::optional<Data> RequestDispatcher::immediate(Data& message) {
  ProcessState& state = *options_.state;
  switch (message.index()) {
    case kind_of<data::SystemInfo>():
      return Data(data::SystemInfo{"log_path: " + path_text(config::Config::log_path()) +
                                   ", config: " + path_text(config::Config::file_path("")) +
                                   ", username: " + config::current_username_or_unknown()});
    case kind_of<data::ClickTime>():
      return Data(data::ClickTime{state.last_click_time.load()});
    case kind_of<data::MouseMoveTime>():
      return Data(data::MouseMoveTime{state.last_mouse_move_time.load()});
    case kind_of<data::OnlineStatus>():
      return Data(data::OnlineStatus{data::OnlineStatusValue{get_online_state(state), config::Config::get_key_confirmed()}});
    case kind_of<data::NatType>():
      return Data(data::NatType{config::Config::get_nat_type()});
    case kind_of<data::ConfirmedKey>(): {
      if (std::get<data::ConfirmedKey>(message).value) return std::nullopt;
      data::ConfirmedKey reply;
      if (config::Config::get_key_confirmed()) reply.value = config::Config::get_key_pair();
      return Data(std::move(reply));
    }
    case kind_of<data::Deployed>():
      restart_rendezvous_mediator();
      return std::nullopt;
    case kind_of<data::SwitchSidesRequest>(): {
      const Uuid uuid = velmora::random_uuid_v4();
      insert_switch_sides_uuid(state, std::get<data::SwitchSidesRequest>(message).value, uuid, clock().now());
      std::string code = velmora::uuid_text(uuid);
      if (options_.switch_code_issued) options_.switch_code_issued(code);
      return Data(data::SwitchSidesRequest{std::move(code)});
    }
    case kind_of<data::SwitchSidesUuid>(): {
      auto request = std::get<data::SwitchSidesUuid>(message);
      if (request.answer) return std::nullopt;
      const auto uuid = velmora::parse_uuid(request.uuid);
      request.answer = check_switch_sides_uuid(state, uuid ? std::optional<Uuid>(*uuid) : std::nullopt, request.action,
                                               request.peer_id, clock().now());
      return Data(std::move(request));
    }
    case kind_of<data::VideoConnCount>():
      if (std::get<data::VideoConnCount>(message).value) return std::nullopt;
      return Data(data::VideoConnCount{video_conn_count(state)});
    case kind_of<data::RemoveTrustedDevices>():
      config::Config::remove_trusted_devices(std::get<data::RemoveTrustedDevices>(message).value);
      stored();
      return std::nullopt;
    case kind_of<data::ClearTrustedDevices>():
      config::Config::set_trusted_devices({});
      stored();
      return std::nullopt;
    case kind_of<data::ControllingSessionCount>():
      state.controlling_session_count.store(std::get<data::ControllingSessionCount>(message).value);
      return std::nullopt;
    case kind_of<data::SocksWs>():
      if (std::get<data::SocksWs>(message).value) return std::nullopt;
      return Data(data::SocksWs{data::SocksWsValue{config::Config::get_socks(),
                                                   config::Config::get_option("allow-websocket")}});
    case kind_of<data::HasNoActiveConns>():
      if (std::get<data::HasNoActiveConns>(message).value) return std::nullopt;
      return Data(data::HasNoActiveConns{has_no_active_conns(state)});
    case kind_of<data::ControlPermissionsRemoteModify>():
      return Data(data::ControlPermissionsRemoteModify{remote_modify_permission_state(state)});
    case kind_of<data::CheckHwcodec>():
      if (options_.platform != nullptr) options_.platform->start_hwcodec_check();
      return std::nullopt;
    default:
      // Every other kind, and those whose handlers wait for other components (the switch-grant registration of
      // the server API), is released without effect and without answer.
      return std::nullopt;
  }
}

// Each kind with waits of its own is handed to a coroutine that takes its payload by value; no reference into
// the message is held across a wait.
boost::asio::awaitable<void> RequestDispatcher::dispatch(Data message, IpcConnection& connection,
                                                         const PeerCredentials& peer) {
  switch (message.index()) {
    case kind_of<data::Close>():
      co_await close_sequence();
      co_return;
    case kind_of<data::Config>():
      co_await config_request(std::get<data::Config>(std::move(message)), connection, peer);
      co_return;
    case kind_of<data::Options>():
      co_await options_request(std::get<data::Options>(std::move(message)).value, connection);
      co_return;
    case kind_of<data::Socks>():
      co_await socks_request(std::get<data::Socks>(std::move(message)).value, connection);
      co_return;
    case kind_of<data::SyncConfig>():
      co_await sync_config(std::get<data::SyncConfig>(std::move(message)).value, connection);
      co_return;
    case kind_of<data::WaylandScreencastRestoreToken>():
      co_await restore_token_request(std::get<data::WaylandScreencastRestoreToken>(std::move(message)), connection);
      co_return;
    case kind_of<data::HwCodecConfig>():
      co_await hwcodec_config_request(std::get<data::HwCodecConfig>(std::move(message)).value, connection);
      co_return;
    default:
      break;
  }
  std::optional<Data> reply = immediate(message);
  if (reply) co_await answer(connection, std::move(*reply));
}

}  // namespace service::ipc

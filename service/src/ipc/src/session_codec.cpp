// Connection records, proxy settings and the single-value payloads.
#include "codecs.hpp"

namespace service::ipc::detail {

namespace {

template <class S, class T>
constexpr Member<S, T> m(std::string_view name, T S::*p) {
  return Member<S, T>{name, p, false};
}

constexpr auto login_members() {
  using S = data::Login;
  return std::tuple{m("id", &S::id),
                    m("is_file_transfer", &S::is_file_transfer),
                    m("is_view_camera", &S::is_view_camera),
                    m("is_terminal", &S::is_terminal),
                    m("peer_id", &S::peer_id),
                    m("name", &S::name),
                    m("avatar", &S::avatar),
                    m("authorized", &S::authorized),
                    m("port_forward", &S::port_forward),
                    m("keyboard", &S::keyboard),
                    m("clipboard", &S::clipboard),
                    m("audio", &S::audio),
                    m("file", &S::file),
                    m("file_transfer_enabled", &S::file_transfer_enabled),
                    m("restart", &S::restart),
                    m("recording", &S::recording),
                    m("block_input", &S::block_input),
                    m("privacy_mode", &S::privacy_mode),
                    m("from_switch", &S::from_switch)};
}
constexpr auto chat_members() { return std::tuple{m("text", &data::ChatMessage::text)}; }
constexpr auto switch_permission_members() {
  return std::tuple{m("name", &data::SwitchPermission::name), m("enabled", &data::SwitchPermission::enabled)};
}

// A payload that may be absent: a missing "c" or `null` gives the empty value.
template <class T, class F>
R<std::optional<T>> optional_content(const Content& c, F&& read) {
  if (!c.value) return std::optional<T>{};
  return read_optional<T>(*c.value, read);
}

template <class F>
auto required_content(const Content& c, F&& read) -> decltype(read(std::declval<const Value&>())) {
  VELMORA_TRY(const Value* v, require_content(c));
  return read(*v);
}

R<TextMap> read_text_map(const Value& v) { return read_map<std::string>(v, read_string); }

void write_text_map(json::Writer& w, const TextMap& map) {
  w.begin_object();
  for (const auto& [key, value] : map) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
}

// A proxy-settings member: a string gives its text, any other value the empty text.
R<void> read_proxy_member(Socks5Server& out, size_t index, const Value& v, Ctx) {
  std::string Socks5Server::*const fields[] = {&Socks5Server::proxy, &Socks5Server::username,
                                               &Socks5Server::password};
  out.*fields[index] = v.kind == Kind::String ? v.text : std::string();
  return {};
}

template <class T>
void write_optional(json::Writer& w, const std::optional<T>& v, void (*write)(json::Writer&, const T&)) {
  if (v) {
    write(w, *v);
  } else {
    w.null();
  }
}

void write_string_value(json::Writer& w, const std::string& s) { w.string(s); }
void write_bool_value(json::Writer& w, const bool& b) { w.boolean(b); }

}  // namespace

// ---- proxy settings ------------------------------------------------------------------------------------------

void write_socks5_server(json::Writer& w, const std::optional<Socks5Server>& server) {
  if (!server) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("proxy");
  w.string(server->proxy);
  w.key("username");
  w.string(server->username);
  w.key("password");
  w.string(server->password);
  w.end_object();
}

R<std::optional<Socks5Server>> read_socks5_server(const Value& v, Ctx ctx) {
  if (v.kind == Kind::Null) return std::optional<Socks5Server>{};
  static constexpr std::string_view names[] = {"proxy", "username", "password"};
  VELMORA_TRY(Socks5Server server,
              read_tolerant_record<Socks5Server>(v, "Socks5Server", names, ctx, read_proxy_member));
  return std::optional<Socks5Server>(std::move(server));
}

// ---- records -------------------------------------------------------------------------------------------------

void write_content(json::Writer& w, const data::Login& v) {
  w.key("c");
  write_record(w, v, login_members());
}
void write_content(json::Writer& w, const data::ChatMessage& v) {
  w.key("c");
  write_record(w, v, chat_members());
}
void write_content(json::Writer& w, const data::SwitchPermission& v) {
  w.key("c");
  write_record(w, v, switch_permission_members());
}

R<Data> read_login(const Content& c) {
  return required_content(c, [&](const Value& v) -> R<Data> {
    VELMORA_TRY(auto r, read_record(v, "struct variant Data::Login", login_members(), c.ctx));
    return Data(std::move(r));
  });
}
R<Data> read_chat_message(const Content& c) {
  return required_content(c, [&](const Value& v) -> R<Data> {
    VELMORA_TRY(auto r, read_record(v, "struct variant Data::ChatMessage", chat_members(), c.ctx));
    return Data(std::move(r));
  });
}
R<Data> read_switch_permission(const Content& c) {
  return required_content(c, [&](const Value& v) -> R<Data> {
    VELMORA_TRY(auto r, read_record(v, "struct variant Data::SwitchPermission", switch_permission_members(), c.ctx));
    return Data(std::move(r));
  });
}

// ---- single values -------------------------------------------------------------------------------------------

void write_content(json::Writer& w, const data::SystemInfo& v) {
  w.key("c");
  write_optional(w, v.value, &write_string_value);
}
void write_content(json::Writer& w, const data::HwCodecConfig& v) {
  w.key("c");
  write_optional(w, v.value, &write_string_value);
}
void write_content(json::Writer& w, const data::ClickTime& v) {
  w.key("c");
  w.integer(v.value);
}
void write_content(json::Writer& w, const data::MouseMoveTime& v) {
  w.key("c");
  w.integer(v.value);
}
void write_content(json::Writer& w, const data::UserSid& v) {
  w.key("c");
  if (v.value) {
    w.unsigned_integer(*v.value);
  } else {
    w.null();
  }
}
void write_content(json::Writer& w, const data::OnlineStatus& v) {
  w.key("c");
  if (!v.value) {
    w.null();
    return;
  }
  w.begin_array();
  w.integer(v.value->first);
  w.boolean(v.value->second);
  w.end_array();
}
void write_content(json::Writer& w, const data::Config& v) {
  w.key("c");
  w.begin_array();
  w.string(v.name);
  write_optional(w, v.value, &write_string_value);
  w.end_array();
}
void write_content(json::Writer& w, const data::Options& v) {
  w.key("c");
  if (v.value) {
    write_text_map(w, *v.value);
  } else {
    w.null();
  }
}
void write_content(json::Writer& w, const data::NatType& v) {
  w.key("c");
  if (v.value) {
    w.integer(*v.value);
  } else {
    w.null();
  }
}
void write_content(json::Writer& w, const data::ConfirmedKey& v) {
  w.key("c");
  if (!v.value) {
    w.null();
    return;
  }
  w.begin_array();
  w.bytes(v.value->first);
  w.bytes(v.value->second);
  w.end_array();
}
void write_content(json::Writer& w, const data::RawMessage& v) {
  w.key("c");
  w.bytes(v.value);
}
void write_content(json::Writer& w, const data::Socks& v) {
  w.key("c");
  write_socks5_server(w, v.value);
}
void write_content(json::Writer& w, const data::ClipboardFileEnabled& v) {
  w.key("c");
  w.boolean(v.value);
}
void write_content(json::Writer& w, const data::VoiceCallResponse& v) {
  w.key("c");
  w.boolean(v.value);
}
#define VELMORA_IPC_TEXT_WRITER(Name)                             \
  void write_content(json::Writer& w, const data::Name& v) {     \
    w.key("c");                                                  \
    w.string(v.value);                                           \
  }
VELMORA_IPC_TEXT_WRITER(Theme)
VELMORA_IPC_TEXT_WRITER(Language)
VELMORA_IPC_TEXT_WRITER(SwitchSidesRequest)
VELMORA_IPC_TEXT_WRITER(UrlLink)
VELMORA_IPC_TEXT_WRITER(CloseVoiceCall)
VELMORA_IPC_TEXT_WRITER(CmErr)
#undef VELMORA_IPC_TEXT_WRITER
void write_content(json::Writer& w, const data::VideoConnCount& v) {
  w.key("c");
  if (v.value) {
    w.unsigned_integer(*v.value);
  } else {
    w.null();
  }
}
void write_content(json::Writer& w, const data::RemoveTrustedDevices& v) {
  w.key("c");
  w.begin_array();
  for (const auto& device : v.value) w.bytes(device);
  w.end_array();
}
void write_content(json::Writer& w, const data::InstallOption& v) {
  w.key("c");
  if (!v.value) {
    w.null();
    return;
  }
  w.begin_array();
  w.string(v.value->first);
  w.string(v.value->second);
  w.end_array();
}
void write_content(json::Writer& w, const data::ControllingSessionCount& v) {
  w.key("c");
  w.unsigned_integer(v.value);
}
void write_content(json::Writer& w, const data::SocksWs& v) {
  w.key("c");
  if (!v.value) {
    w.null();
    return;
  }
  w.begin_array();
  write_socks5_server(w, v.value->first);
  w.string(v.value->second);
  w.end_array();
}
void write_content(json::Writer& w, const data::HasNoActiveConns& v) {
  w.key("c");
  write_optional(w, v.value, &write_bool_value);
}
void write_content(json::Writer& w, const data::ControlPermissionsRemoteModify& v) {
  w.key("c");
  write_optional(w, v.value, &write_bool_value);
}

R<Data> read_system_info(const Content& c) {
  VELMORA_TRY(auto v, optional_content<std::string>(c, read_string));
  return Data(data::SystemInfo{std::move(v)});
}
R<Data> read_hw_codec_config(const Content& c) {
  VELMORA_TRY(auto v, optional_content<std::string>(c, read_string));
  return Data(data::HwCodecConfig{std::move(v)});
}
R<Data> read_click_time(const Content& c) {
  VELMORA_TRY(auto v, required_content(c, read_int<int64_t>));
  return Data(data::ClickTime{v});
}
R<Data> read_mouse_move_time(const Content& c) {
  VELMORA_TRY(auto v, required_content(c, read_int<int64_t>));
  return Data(data::MouseMoveTime{v});
}
R<Data> read_user_sid(const Content& c) {
  VELMORA_TRY(auto v, optional_content<uint32_t>(c, read_int<uint32_t>));
  return Data(data::UserSid{v});
}
R<Data> read_online_status(const Content& c) {
  VELMORA_TRY(auto v, optional_content<data::OnlineStatusValue>(c, [&](const Value& value) -> R<data::OnlineStatusValue> {
    VELMORA_TRY(auto items, read_tuple(value, 2, "a tuple of size 2", c.ctx));
    VELMORA_TRY(int64_t time, read_int<int64_t>(items[0]));
    VELMORA_TRY(bool online, read_bool(items[1]));
    return data::OnlineStatusValue{time, online};
  }));
  return Data(data::OnlineStatus{v});
}
R<Data> read_config(const Content& c) {
  return required_content(c, [&](const Value& value) -> R<Data> {
    VELMORA_TRY(auto items, read_tuple(value, 2, "a tuple of size 2", c.ctx));
    VELMORA_TRY(std::string name, read_string(items[0]));
    VELMORA_TRY(auto setting, read_optional<std::string>(items[1], read_string));
    return Data(data::Config{std::move(name), std::move(setting)});
  });
}
R<Data> read_options(const Content& c) {
  VELMORA_TRY(auto v, optional_content<TextMap>(c, read_text_map));
  return Data(data::Options{std::move(v)});
}
R<Data> read_nat_type(const Content& c) {
  VELMORA_TRY(auto v, optional_content<int32_t>(c, read_int<int32_t>));
  return Data(data::NatType{v});
}
R<Data> read_confirmed_key(const Content& c) {
  VELMORA_TRY(auto v,
              optional_content<data::KeyPairValue>(c, [&](const Value& value) { return read_byte_pair(value, c.ctx); }));
  return Data(data::ConfirmedKey{std::move(v)});
}
R<Data> read_raw_message(const Content& c) {
  VELMORA_TRY(auto v, required_content(c, [](const Value& value) { return read_bytes(value); }));
  return Data(data::RawMessage{std::move(v)});
}
R<Data> read_socks(const Content& c) {
  if (!c.value) return Data(data::Socks{});
  VELMORA_TRY(auto v, read_socks5_server(*c.value, c.ctx));
  return Data(data::Socks{std::move(v)});
}
R<Data> read_clipboard_file_enabled(const Content& c) {
  VELMORA_TRY(auto v, required_content(c, read_bool));
  return Data(data::ClipboardFileEnabled{v});
}
R<Data> read_voice_call_response(const Content& c) {
  VELMORA_TRY(auto v, required_content(c, read_bool));
  return Data(data::VoiceCallResponse{v});
}
#define VELMORA_IPC_TEXT_READER(function, Name)               \
  R<Data> function(const Content& c) {                       \
    VELMORA_TRY(auto v, required_content(c, read_string));   \
    return Data(data::Name{std::move(v)});                   \
  }
VELMORA_IPC_TEXT_READER(read_theme, Theme)
VELMORA_IPC_TEXT_READER(read_language, Language)
VELMORA_IPC_TEXT_READER(read_switch_sides_request, SwitchSidesRequest)
VELMORA_IPC_TEXT_READER(read_url_link, UrlLink)
VELMORA_IPC_TEXT_READER(read_close_voice_call, CloseVoiceCall)
VELMORA_IPC_TEXT_READER(read_cm_err, CmErr)
#undef VELMORA_IPC_TEXT_READER
R<Data> read_video_conn_count(const Content& c) {
  VELMORA_TRY(auto v, optional_content<uint64_t>(c, read_int<uint64_t>));
  return Data(data::VideoConnCount{v});
}
R<Data> read_remove_trusted_devices(const Content& c) {
  return required_content(c, [](const Value& value) -> R<Data> {
    if (value.kind != Kind::Array) return velmora::err(json::invalid_type(value, "a sequence"));
    std::vector<velmora::Bytes> devices;
    for (const auto& item : value.items) {
      VELMORA_TRY(velmora::Bytes device, read_bytes(item, true));
      devices.push_back(std::move(device));
    }
    return Data(data::RemoveTrustedDevices{std::move(devices)});
  });
}
R<Data> read_install_option(const Content& c) {
  VELMORA_TRY(auto v, optional_content<data::TextPair>(c, [&](const Value& value) -> R<data::TextPair> {
    VELMORA_TRY(auto items, read_tuple(value, 2, "a tuple of size 2", c.ctx));
    VELMORA_TRY(std::string first, read_string(items[0]));
    VELMORA_TRY(std::string second, read_string(items[1]));
    return data::TextPair{std::move(first), std::move(second)};
  }));
  return Data(data::InstallOption{std::move(v)});
}
R<Data> read_controlling_session_count(const Content& c) {
  VELMORA_TRY(auto v, required_content(c, read_int<uint64_t>));
  return Data(data::ControllingSessionCount{v});
}
R<Data> read_socks_ws(const Content& c) {
  VELMORA_TRY(auto v, optional_content<data::SocksWsValue>(c, [&](const Value& value) -> R<data::SocksWsValue> {
    VELMORA_TRY(auto items, read_tuple(value, 2, "a tuple of size 2", c.ctx));
    VELMORA_TRY(auto server, read_socks5_server(items[0], c.ctx));
    VELMORA_TRY(std::string text, read_string(items[1]));
    return data::SocksWsValue{std::move(server), std::move(text)};
  }));
  return Data(data::SocksWs{std::move(v)});
}
R<Data> read_has_no_active_conns(const Content& c) {
  VELMORA_TRY(auto v, optional_content<bool>(c, read_bool));
  return Data(data::HasNoActiveConns{v});
}
R<Data> read_control_permissions_remote_modify(const Content& c) {
  VELMORA_TRY(auto v, optional_content<bool>(c, read_bool));
  return Data(data::ControlPermissionsRemoteModify{v});
}

}  // namespace service::ipc::detail

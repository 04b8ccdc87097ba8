// The configuration-sync payload: the configuration store's two records (`config::Config`, `config::Config2`) in their
// JSON form, read tolerantly (a member of the wrong kind takes its default) except for the proxy settings, whose
// refusal fails the message.
#include "codecs.hpp"

namespace service::ipc::detail {

namespace {

// A member read from a value of the wrong kind or shape keeps its default: the strict reader's refusal is dropped.
template <class T>
void take(T& member, R<T> value) {
  if (value) member = std::move(*value);
}

constexpr std::string_view kConfigNames[] = {"id",       "enc_id",        "password",      "salt",
                                             "key_pair", "key_confirmed", "keys_confirmed"};
constexpr std::string_view kConfig2Names[] = {"rendezvous_server", "nat_type", "serial", "unlock_pin",
                                              "trusted_devices",   "socks",    "options"};

R<void> read_config_member(config::Config& out, size_t index, const Value& v, Ctx ctx) {
  switch (index) {
    case 0: take(out.id, read_string(v)); break;
    case 1: take(out.enc_id, read_string(v)); break;
    case 2: take(out.password, read_string(v)); break;
    case 3: take(out.salt, read_string(v)); break;
    case 4: take(out.key_pair, read_byte_pair(v, ctx)); break;
    case 5: take(out.key_confirmed, read_bool(v)); break;
    default: take(out.keys_confirmed, read_map<bool>(v, read_bool)); break;
  }
  return {};
}

R<void> read_config2_member(config::Config2& out, size_t index, const Value& v, Ctx ctx) {
  switch (index) {
    case 0: take(out.rendezvous_server, read_string(v)); break;
    case 1: take(out.nat_type, read_int<int32_t>(v)); break;
    case 2: take(out.serial, read_int<int32_t>(v)); break;
    case 3: take(out.unlock_pin, read_string(v)); break;
    case 4: take(out.trusted_devices, read_string(v)); break;
    case 5: {
      VELMORA_TRY(out.socks, read_socks5_server(v, ctx));
      break;
    }
    default: take(out.options, read_map<std::string>(v, read_string)); break;
  }
  return {};
}

void write_config(json::Writer& w, const config::Config& c) {
  w.begin_object();
  if (!c.id.empty()) {
    w.key("id");
    w.string(c.id);
  }
  w.key("enc_id");
  w.string(c.enc_id);
  w.key("password");
  w.string(c.password);
  w.key("salt");
  w.string(c.salt);
  w.key("key_pair");
  w.begin_array();
  w.bytes(c.key_pair.first);
  w.bytes(c.key_pair.second);
  w.end_array();
  w.key("key_confirmed");
  w.boolean(c.key_confirmed);
  w.key("keys_confirmed");
  w.begin_object();
  for (const auto& [server, confirmed] : c.keys_confirmed) {
    w.key(server);
    w.boolean(confirmed);
  }
  w.end_object();
  w.end_object();
}

void write_config2(json::Writer& w, const config::Config2& c) {
  w.begin_object();
  w.key("rendezvous_server");
  w.string(c.rendezvous_server);
  w.key("nat_type");
  w.integer(c.nat_type);
  w.key("serial");
  w.integer(c.serial);
  w.key("unlock_pin");
  w.string(c.unlock_pin);
  w.key("trusted_devices");
  w.string(c.trusted_devices);
  w.key("socks");
  write_socks5_server(w, c.socks);
  w.key("options");
  w.begin_object();
  for (const auto& [key, value] : c.options) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  w.end_object();
}

}  // namespace

void write_content(json::Writer& w, const data::SyncConfig& m) {
  w.key("c");
  if (!m.value) {
    w.null();
    return;
  }
  w.begin_array();
  write_config(w, m.value->config);
  write_config2(w, m.value->config2);
  w.end_array();
}

R<Data> read_sync_config(const Content& c) {
  if (!c.value || c.value->kind == Kind::Null) return Data(data::SyncConfig{});
  VELMORA_TRY(auto items, read_tuple(*c.value, 2, "a tuple of size 2", c.ctx));
  using config::Config;
  using config::Config2;
  VELMORA_TRY(Config config, read_tolerant_record<Config>(items[0], "Config", kConfigNames, c.ctx, read_config_member));
  VELMORA_TRY(Config2 config2,
              read_tolerant_record<Config2>(items[1], "Config2", kConfig2Names, c.ctx, read_config2_member));
  return Data(data::SyncConfig{SyncConfigPair{std::move(config), std::move(config2)}});
}

}  // namespace service::ipc::detail

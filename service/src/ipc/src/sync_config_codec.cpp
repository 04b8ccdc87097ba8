// The configuration-sync payload: the configuration store's two records (`rvk::Config`, `rvk::Config2`) in their
// JSON form, read tolerantly (a member of the wrong kind takes its default) except for the proxy settings, whose
// refusal fails the message.
#include "codecs.hpp"

namespace velmora::ipc::detail {

namespace {

// Each tolerant reader returns nullopt for a value of the wrong kind; the member then keeps its default.
std::optional<std::string> tolerant_text(const Value& v) {
  if (v.kind != Kind::String) return std::nullopt;
  return v.text;
}

std::optional<bool> tolerant_bool(const Value& v) {
  if (v.kind != Kind::Bool) return std::nullopt;
  return v.boolean;
}

std::optional<int32_t> tolerant_i32(const Value& v) {
  auto r = read_int<int32_t>(v);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<Bytes> tolerant_bytes(const Value& v) {
  auto r = read_bytes(v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::pair<Bytes, Bytes>> tolerant_key_pair(const Value& v) {
  if (v.kind != Kind::Array || v.items.size() != 2) return std::nullopt;
  auto first = tolerant_bytes(v.items[0]);
  auto second = tolerant_bytes(v.items[1]);
  if (!first || !second) return std::nullopt;
  return std::pair{std::move(*first), std::move(*second)};
}

// A map falls back whole when any entry has the wrong kind; a repeated name keeps the value read last.
std::optional<std::map<std::string, bool>> tolerant_flag_map(const Value& v) {
  if (v.kind != Kind::Object) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [key, value] : v.members) {
    if (value.kind != Kind::Bool) return std::nullopt;
    out[key] = value.boolean;
  }
  return out;
}

std::optional<TextMap> tolerant_text_map(const Value& v) {
  if (v.kind != Kind::Object) return std::nullopt;
  TextMap out;
  for (const auto& [key, value] : v.members) {
    if (value.kind != Kind::String) return std::nullopt;
    out[key] = value.text;
  }
  return out;
}

template <class T>
void take(T& member, std::optional<T> value) {
  if (value) member = std::move(*value);
}

constexpr std::string_view kConfigNames[] = {"id",       "enc_id",        "password",      "salt",
                                             "key_pair", "key_confirmed", "keys_confirmed"};
constexpr std::string_view kConfig2Names[] = {"rendezvous_server", "nat_type", "serial", "unlock_pin",
                                              "trusted_devices",   "socks",    "options"};

R<void> read_config_member(::rvk::Config& out, size_t index, const Value& v, Ctx) {
  switch (index) {
    case 0: take(out.id, tolerant_text(v)); break;
    case 1: take(out.enc_id, tolerant_text(v)); break;
    case 2: take(out.password, tolerant_text(v)); break;
    case 3: take(out.salt, tolerant_text(v)); break;
    case 4: take(out.key_pair, tolerant_key_pair(v)); break;
    case 5: take(out.key_confirmed, tolerant_bool(v)); break;
    default: take(out.keys_confirmed, tolerant_flag_map(v)); break;
  }
  return {};
}

R<void> read_config2_member(::rvk::Config2& out, size_t index, const Value& v, Ctx ctx) {
  switch (index) {
    case 0: take(out.rendezvous_server, tolerant_text(v)); break;
    case 1: take(out.nat_type, tolerant_i32(v)); break;
    case 2: take(out.serial, tolerant_i32(v)); break;
    case 3: take(out.unlock_pin, tolerant_text(v)); break;
    case 4: take(out.trusted_devices, tolerant_text(v)); break;
    case 5: {
      VELMORA_TRY(out.socks, read_socks5_server(v, ctx));
      break;
    }
    default: take(out.options, tolerant_text_map(v)); break;
  }
  return {};
}

void write_config(json::Writer& w, const ::rvk::Config& c) {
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

void write_config2(json::Writer& w, const ::rvk::Config2& c) {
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
  using ::rvk::Config;
  using ::rvk::Config2;
  VELMORA_TRY(Config config, read_tolerant_record<Config>(items[0], "Config", kConfigNames, c.ctx, read_config_member));
  VELMORA_TRY(Config2 config2,
              read_tolerant_record<Config2>(items[1], "Config2", kConfig2Names, c.ctx, read_config2_member));
  return Data(data::SyncConfig{SyncConfigPair{std::move(config), std::move(config2)}});
}

}  // namespace velmora::ipc::detail

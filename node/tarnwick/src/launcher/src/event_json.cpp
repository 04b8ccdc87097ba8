#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "tarnwick/launcher/event_record.hpp"
#include "velmora/base/float_text.hpp"
#include "velmora/base/quoted_text.hpp"

namespace tarnwick::launcher {
namespace {

namespace pb = google::protobuf;
using namespace global_ctx::event;

void append_string(std::string& out, std::string_view text) { velmora::append_json_string(out, text); }

template <class F>
void append_real(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  out += velmora::format_float(value, velmora::FloatForm::Compact);
}

// "ipv4" -> "Ipv4", "some_name" -> "SomeName": the variant key of a oneof member.
std::string variant_key(const std::string& field_name) {
  std::string key;
  bool upper = true;
  for (char c : field_name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    key += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return key;
}

void append_message(std::string& out, const pb::Message& message);

void append_field_value(std::string& out, const pb::Message& message, const pb::FieldDescriptor& field, int index) {
  const auto& r = *message.GetReflection();
  const bool repeated = field.is_repeated();
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(repeated ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(repeated ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(repeated ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(repeated ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      append_real(out, repeated ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      append_real(out, repeated ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      out += (repeated ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field)) ? "true" : "false";
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      out += std::to_string(repeated ? r.GetRepeatedEnumValue(message, &field, index)
                                     : r.GetEnumValue(message, &field));
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& value = repeated ? r.GetRepeatedStringReference(message, &field, index, &scratch)
                                          : r.GetStringReference(message, &field, &scratch);
      if (field.type() == pb::FieldDescriptor::TYPE_BYTES) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (i) out += ',';
          out += std::to_string(static_cast<unsigned char>(value[i]));
        }
        out += ']';
      } else if (field.name() == "group_secret") {
        append_string(out, kMaskedSecret);
      } else {
        append_string(out, value);
      }
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      append_message(out, repeated ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field));
      break;
  }
}

void append_field(std::string& out, const pb::Message& message, const pb::FieldDescriptor& field) {
  const auto& r = *message.GetReflection();
  if (field.is_repeated()) {
    out += '[';
    const int n = r.FieldSize(message, &field);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      append_field_value(out, message, field, i);
    }
    out += ']';
    return;
  }
  if (field.has_presence() && !r.HasField(message, &field)) {
    out += "null";
    return;
  }
  append_field_value(out, message, field, -1);
}

void append_message(std::string& out, const pb::Message& message) {
  const auto& d = *message.GetDescriptor();
  const auto& r = *message.GetReflection();
  out += '{';
  bool first = true;
  auto key = [&](std::string_view name) {
    if (!first) out += ',';
    first = false;
    append_string(out, name);
    out += ':';
  };
  for (int i = 0; i < d.field_count(); ++i) {
    const auto& field = *d.field(i);
    if (field.real_containing_oneof() != nullptr) continue;
    key(field.name());
    append_field(out, message, field);
  }
  for (int i = 0; i < d.real_oneof_decl_count(); ++i) {
    const auto& oneof = *d.oneof_decl(i);
    key(oneof.name());
    const auto* set = r.GetOneofFieldDescriptor(message, &oneof);
    if (set == nullptr) {
      out += "null";
      continue;
    }
    out += '{';
    append_string(out, variant_key(set->name()));
    out += ':';
    append_field_value(out, message, *set, -1);
    out += '}';
  }
  out += '}';
}

void append_value(std::string& out, const std::string& text) { append_string(out, text); }
void append_value(std::string& out, const velmora::net::Url& url) { append_string(out, url.as_str()); }
void append_value(std::string& out, std::uint32_t n) { out += std::to_string(n); }
void append_value(std::string& out, const pb::Message& m) { append_message(out, m); }
template <class Inet>
void append_value(std::string& out, const std::optional<Inet>& inet) {
  if (!inet) {
    out += "null";
    return;
  }
  append_string(out, velmora::net::to_string(*inet));
}
template <class Network>
void append_value(std::string& out, const std::vector<Network>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    append_string(out, velmora::net::to_string(list[i]));
  }
  out += ']';
}
void append_value(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += "null";
    return;
  }
  append_string(out, *text);
}

// {"Name":value} or {"Name":[v1,v2,...]}
template <class... V>
void append_tuple(std::string& out, std::string_view name, const V&... values) {
  out += '{';
  append_string(out, name);
  out += ':';
  if constexpr (sizeof...(V) > 1) out += '[';
  bool first = true;
  ((out += first ? "" : ",", first = false, append_value(out, values)), ...);
  if constexpr (sizeof...(V) > 1) out += ']';
  out += '}';
}

struct EventWriter {
  std::string& out;
  std::string_view name;

  void operator()(const TunDeviceReady& e) { append_tuple(out, name, e.text); }
  void operator()(const TunDeviceError& e) { append_tuple(out, name, e.text); }
  void operator()(const PeerAdded& e) { append_tuple(out, name, e.peer_id); }
  void operator()(const PeerRemoved& e) { append_tuple(out, name, e.peer_id); }
  void operator()(const PeerConnAdded& e) { append_tuple(out, name, e.info); }
  void operator()(const PeerConnRemoved& e) { append_tuple(out, name, e.info); }
  void operator()(const ListenerAdded& e) { append_tuple(out, name, e.url); }
  void operator()(const ListenerAddFailed& e) { append_tuple(out, name, e.url, e.text); }
  void operator()(const ListenerAcceptFailed& e) { append_tuple(out, name, e.url, e.text); }
  void operator()(const ConnectionAccepted& e) { append_tuple(out, name, e.local_addr, e.remote_addr); }
  void operator()(const ConnectionError& e) { append_tuple(out, name, e.local_addr, e.remote_addr, e.error); }
  void operator()(const ListenerPortMappingEstablished& e) {
    out += '{';
    append_string(out, name);
    out += ":{\"local_listener\":";
    append_value(out, e.local_listener);
    out += ",\"mapped_listener\":";
    append_value(out, e.mapped_listener);
    out += ",\"backend\":";
    append_value(out, e.backend);
    out += "}}";
  }
  void operator()(const Connecting& e) { append_tuple(out, name, e.url); }
  void operator()(const ConnectError& e) { append_tuple(out, name, e.url, e.ip_version, e.error); }
  void operator()(const VpnPortalStarted& e) { append_tuple(out, name, e.text); }
  void operator()(const VpnPortalClientConnected& e) { append_tuple(out, name, e.first, e.second); }
  void operator()(const VpnPortalClientDisconnected& e) { append_tuple(out, name, e.first, e.second); }
  void operator()(const DhcpIpv4Changed& e) { append_tuple(out, name, e.previous, e.current); }
  void operator()(const DhcpIpv4Conflicted& e) { append_tuple(out, name, e.dropped); }
  void operator()(const PublicIpv6Changed& e) { append_tuple(out, name, e.previous, e.current); }
  void operator()(const PublicIpv6RoutesUpdated& e) { append_tuple(out, name, e.added, e.removed); }
  void operator()(const PortForwardAdded& e) { append_tuple(out, name, e.config); }
  void operator()(const ConfigPatched& e) { append_tuple(out, name, e.patch); }
  void operator()(const ProxyCidrsUpdated& e) { append_tuple(out, name, e.added, e.removed); }
  void operator()(const UdpBroadcastRelayStartResult& e) {
    out += '{';
    append_string(out, name);
    out += ":{\"capture_backend\":";
    append_value(out, e.capture_backend);
    out += ",\"error\":";
    append_value(out, e.error);
    out += "}}";
  }
  void operator()(const CredentialChanged&) { append_string(out, name); }
};

void append_two(std::string& out, long value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

LocalTime to_local(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(instant));
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return LocalTime{instant, static_cast<std::int32_t>(parts.tm_gmtoff)};
}

LocalTime local_now() {
  return to_local(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string time_text(const LocalTime& time) {
  using namespace std::chrono;
  const auto local = time.instant + seconds(time.utc_offset_seconds);
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss clock{local - day};
  std::string out;
  const int year = static_cast<int>(date.year());
  char buffer[32];  // room for any value the compiler cannot bound
  if (year >= 0 && year <= 9999) {
    std::snprintf(buffer, sizeof buffer, "%04d", year);
  } else {
    std::snprintf(buffer, sizeof buffer, "%+05d", year);
  }
  out += buffer;
  out += '-';
  append_two(out, static_cast<unsigned>(date.month()));
  out += '-';
  append_two(out, static_cast<unsigned>(date.day()));
  out += 'T';
  append_two(out, clock.hours().count());
  out += ':';
  append_two(out, clock.minutes().count());
  out += ':';
  append_two(out, clock.seconds().count());
  const auto nanos = clock.subseconds().count();
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(nanos));
    }
    out += buffer;
  }
  if (time.utc_offset_seconds == 0) {
    out += 'Z';
    return out;
  }
  const long offset = time.utc_offset_seconds;
  const long magnitude = offset < 0 ? -offset : offset;
  const long minutes = (magnitude + 30) / 60;
  out += offset < 0 ? '-' : '+';
  append_two(out, minutes / 60);
  out += ':';
  append_two(out, minutes % 60);
  return out;
}

std::string message_json(const google::protobuf::Message& message) {
  std::string out;
  append_message(out, message);
  return out;
}

std::string event_json(const global_ctx::GlobalCtxEvent& event) {
  std::string out;
  std::visit(EventWriter{out, global_ctx::event_name(event)}, event);
  return out;
}

std::string event_record_json(const EventRecord& record) {
  std::string out = "{\"time\":";
  append_string(out, time_text(record.time));
  out += ",\"event\":";
  out += event_json(record.event);
  out += '}';
  return out;
}

}  // namespace tarnwick::launcher

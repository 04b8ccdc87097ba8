// The JSON form of the hardware-codec configuration.
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/scrap/hwcodec.hpp"

namespace service::scrap {

namespace {

constexpr std::string_view kFormats[] = {"H264", "H265", "VP8", "VP9", "AV1"};
constexpr std::string_view kDevices[] = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",  "AV_HWDEVICE_TYPE_CUDA",  "AV_HWDEVICE_TYPE_VAAPI",
    "AV_HWDEVICE_TYPE_DXVA2",        "AV_HWDEVICE_TYPE_QSV",    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX",
    "AV_HWDEVICE_TYPE_D3D11VA",      "AV_HWDEVICE_TYPE_DRM",    "AV_HWDEVICE_TYPE_OPENCL",
    "AV_HWDEVICE_TYPE_MEDIACODEC",   "AV_HWDEVICE_TYPE_VULKAN",
};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::string_view (&names)[N], const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == value.get_ref<const std::string&>()) return i;
  }
  return std::nullopt;
}

// Parses with a check that neither the record nor a codec of its two lists holds a key twice (the plain parser
// keeps the last one). What lies inside a member that is skipped is only read as JSON, as any skipped value.
std::optional<nlohmann::json> parse_without_duplicates(std::string_view text, std::string& error) {
  struct Level {
    bool object = false;
    bool checked = false;     // an object whose keys must be distinct
    bool codec_list = false;  // the array of "ram_encode" or "ram_decode"
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Level> levels;
  bool duplicate = false;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        levels.push_back(Level{true, levels.empty() || levels.back().codec_list, false, {}, {}});
        break;
      case nlohmann::json::parse_event_t::array_start: {
        const bool in_record = levels.size() == 1 && levels.front().object;
        const bool codec_list =
            in_record && (levels.front().last_key == "ram_encode" || levels.front().last_key == "ram_decode");
        levels.push_back(Level{false, false, codec_list, {}, {}});
        break;
      }
      case nlohmann::json::parse_event_t::object_end:
      case nlohmann::json::parse_event_t::array_end:
        if (!levels.empty()) levels.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!levels.empty()) {
          Level& level = levels.back();
          level.last_key = parsed.get<std::string>();
          if (level.checked && !level.keys.insert(level.last_key).second) duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  auto value = nlohmann::json::parse(text, callback, false);
  if (value.is_discarded()) {
    error = "invalid JSON";
    return std::nullopt;
  }
  if (duplicate) {
    error = "duplicate field";
    return std::nullopt;
  }
  return value;
}

velmora::Result<CodecInfo, std::string> codec_of(const nlohmann::json& value) {
  if (!value.is_object()) return velmora::err(std::string("invalid type: expected struct CodecInfo"));
  auto field = [&](const char* name) -> const nlohmann::json* {
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  const auto* name = field("name");
  const auto* format = field("format");
  const auto* priority = field("priority");
  const auto* hwdevice = field("hwdevice");
  if (name == nullptr) return velmora::err(std::string("missing field `name`"));
  if (format == nullptr) return velmora::err(std::string("missing field `format`"));
  if (priority == nullptr) return velmora::err(std::string("missing field `priority`"));
  if (hwdevice == nullptr) return velmora::err(std::string("missing field `hwdevice`"));
  if (!name->is_string()) return velmora::err(std::string("invalid type for `name`"));
  auto format_index = index_of(kFormats, *format);
  if (!format_index) return velmora::err(std::string("unknown variant for `format`"));
  auto device_index = index_of(kDevices, *hwdevice);
  if (!device_index) return velmora::err(std::string("unknown variant for `hwdevice`"));
  std::int64_t p = 0;
  if (priority->is_number_unsigned()) {
    if (priority->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) {
      return velmora::err(std::string("invalid value for `priority`"));
    }
    p = static_cast<std::int64_t>(priority->get<std::uint64_t>());
  } else if (priority->is_number_integer()) {
    p = priority->get<std::int64_t>();
    if (p < INT32_MIN || p > INT32_MAX) return velmora::err(std::string("invalid value for `priority`"));
  } else {
    return velmora::err(std::string("invalid type for `priority`"));
  }
  CodecInfo codec;
  codec.name = name->get<std::string>();
  codec.format = static_cast<CodecFormat>(*format_index);
  codec.priority = static_cast<std::int32_t>(p);
  codec.hwdevice = static_cast<HwDeviceType>(*device_index);
  return codec;
}

velmora::Result<std::vector<CodecInfo>, std::string> codecs_of(const nlohmann::json& value) {
  if (!value.is_array()) return velmora::err(std::string("invalid type: expected a sequence"));
  std::vector<CodecInfo> out;
  for (const auto& item : value) {
    VELMORA_TRY(CodecInfo codec, codec_of(item));
    out.push_back(std::move(codec));
  }
  return out;
}

nlohmann::ordered_json codec_json(const CodecInfo& codec) {
  nlohmann::ordered_json out;
  out["name"] = codec.name;
  out["format"] = codec_format_name(codec.format);
  out["priority"] = codec.priority;
  out["hwdevice"] = hwdevice_name(codec.hwdevice);
  return out;
}

nlohmann::ordered_json config_json(const HwCodecConfig& config) {
  nlohmann::ordered_json out;
  out["signature"] = config.signature;
  out["ram_encode"] = nlohmann::ordered_json::array();
  for (const auto& codec : config.ram_encode) out["ram_encode"].push_back(codec_json(codec));
  out["ram_decode"] = nlohmann::ordered_json::array();
  for (const auto& codec : config.ram_decode) out["ram_decode"].push_back(codec_json(codec));
  return out;
}

}  // namespace

std::string_view codec_format_name(CodecFormat format) { return kFormats[static_cast<std::size_t>(format)]; }
std::string_view hwdevice_name(HwDeviceType type) { return kDevices[static_cast<std::size_t>(type)]; }

velmora::Result<HwCodecConfig, std::string> parse_hwcodec_config(std::string_view json) {
  std::string error;
  auto value = parse_without_duplicates(json, error);
  if (!value) return velmora::err(std::move(error));
  if (!value->is_object()) return velmora::err(std::string("invalid type: expected struct HwCodecConfig"));
  HwCodecConfig config;
  if (auto it = value->find("signature"); it != value->end()) {
    if (it->is_number_unsigned()) {
      config.signature = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      config.signature = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
      return velmora::err(std::string("invalid value for `signature`"));
    }
  }
  if (auto it = value->find("ram_encode"); it != value->end()) {
    VELMORA_TRY(auto codecs, codecs_of(*it));
    config.ram_encode = std::move(codecs);
  }
  if (auto it = value->find("ram_decode"); it != value->end()) {
    VELMORA_TRY(auto codecs, codecs_of(*it));
    config.ram_decode = std::move(codecs);
  }
  return config;
}

std::string hwcodec_config_json(const HwCodecConfig& config) { return config_json(config).dump(); }

std::string hwcodec_config_pretty_json(const HwCodecConfig& config) { return config_json(config).dump(2); }

}  // namespace service::scrap

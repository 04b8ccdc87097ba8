// The trusted-device list: its JSON text, its expiry and its protected place in Config2.
#include <chrono>
#include <nlohmann/json.hpp>

#include "service/config/config.hpp"
#include "service/config/protection.hpp"
#include "state.hpp"
#include "velmora/base/quoted_text.hpp"
#include "velmora/log/log.hpp"

namespace service::config {

namespace {

constexpr std::string_view kLogModule = "rvk_common::config";

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::vector<TrustedDevice> without_expired(std::vector<TrustedDevice> devices) {
  const std::int64_t now = now_ms();
  std::erase_if(devices, [&](const TrustedDevice& device) { return is_trusted_device_expired(device, now); });
  return devices;
}

// How deep the stored text may nest. A list needs three levels (list, device, hwid); a deeper text is refused as
// broken, since the tree below is built and dropped recursively and a megabyte of "[" would overflow the stack.
constexpr std::size_t kMaxNesting = 127;

// A small JSON tree that keeps repeated object members, so that a member given twice can be refused (the stock
// reader keeps only the last one).
struct Node {
  // Declared here and defaulted below the class: a recursive member std::pair<std::string, Node> needs the
  // default constructor to be user-provided for clang 14 to complete the pair.
  Node();
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object } kind = Kind::Null;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;

  static Node of(Kind kind) {
    Node node;
    node.kind = kind;
    return node;
  }
};
Node::Node() = default;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Node{}); }
  bool boolean(bool) override { return add(Node::of(Node::Kind::Bool)); }
  bool number_integer(number_integer_t value) override {
    Node node = Node::of(Node::Kind::Integer);
    node.integer = value;
    return add(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Node node = Node::of(Node::Kind::Unsigned);
    node.unsigned_integer = value;
    return add(std::move(node));
  }
  bool number_float(number_float_t, const string_t&) override { return add(Node::of(Node::Kind::Float)); }
  bool string(string_t& value) override {
    Node node = Node::of(Node::Kind::String);
    node.text = value;
    return add(std::move(node));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (stack_.size() >= kMaxNesting) return false;
    stack_.push_back(Node::of(Node::Kind::Object));
    return true;
  }
  bool key(string_t& value) override {
    pending_keys_.push_back(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (stack_.size() >= kMaxNesting) return false;
    stack_.push_back(Node::of(Node::Kind::Array));
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<Node> root;

 private:
  bool close() {
    Node done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }
  bool add(Node node) {
    if (stack_.empty()) {
      root = std::move(node);
      return true;
    }
    Node& parent = stack_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(node));
    } else {
      parent.members.emplace_back(std::move(pending_keys_.back()), std::move(node));
      pending_keys_.pop_back();
    }
    return true;
  }
  std::vector<Node> stack_;
  std::vector<std::string> pending_keys_;
};

std::optional<velmora::Bytes> read_hwid(const Node& node) {
  if (node.kind == Node::Kind::String) return velmora::Bytes(node.text.begin(), node.text.end());
  if (node.kind != Node::Kind::Array) return std::nullopt;
  velmora::Bytes bytes;
  for (const auto& item : node.items) {
    std::int64_t v;
    if (item.kind == Node::Kind::Integer) v = item.integer;
    else if (item.kind == Node::Kind::Unsigned && item.unsigned_integer <= 255) v = static_cast<std::int64_t>(item.unsigned_integer);
    else return std::nullopt;
    if (v < 0 || v > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

std::optional<std::int64_t> read_time(const Node& node) {
  if (node.kind == Node::Kind::Integer) return node.integer;
  if (node.kind == Node::Kind::Unsigned && node.unsigned_integer <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(node.unsigned_integer);
  }
  return std::nullopt;
}

std::optional<std::string> read_string(const Node& node) {
  if (node.kind == Node::Kind::String) return node.text;
  return std::nullopt;
}

std::optional<TrustedDevice> read_device(const Node& node) {
  const Node* fields[5] = {};
  static constexpr const char* kNames[5] = {"hwid", "time", "id", "name", "platform"};
  if (node.kind == Node::Kind::Object) {
    for (const auto& [key, value] : node.members) {
      for (int i = 0; i < 5; ++i) {
        if (key != kNames[i]) continue;
        if (fields[i]) return std::nullopt;  // a member given twice
        fields[i] = &value;
      }
    }
  } else if (node.kind == Node::Kind::Array) {
    if (node.items.size() < 5) return std::nullopt;
    for (int i = 0; i < 5; ++i) fields[i] = &node.items[static_cast<std::size_t>(i)];
    if (node.items.size() > 5) return std::nullopt;
  } else {
    return std::nullopt;
  }
  for (const Node* field : fields) {
    if (!field) return std::nullopt;
  }
  auto hwid = read_hwid(*fields[0]);
  auto time = read_time(*fields[1]);
  auto id = read_string(*fields[2]);
  auto name = read_string(*fields[3]);
  auto platform = read_string(*fields[4]);
  if (!hwid || !time || !id || !name || !platform) return std::nullopt;
  return TrustedDevice{std::move(*hwid), *time, std::move(*id), std::move(*name), std::move(*platform)};
}

}  // namespace

bool is_trusted_device_expired(const TrustedDevice& device, std::int64_t now) {
  // Saturating: a time near the top of the range never expires instead of wrapping around.
  const std::int64_t lapses =
      device.time > INT64_MAX - kTrustedDeviceLifetimeMs ? INT64_MAX : device.time + kTrustedDeviceLifetimeMs;
  return lapses < now;
}

std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& device = devices[i];
    if (i) out.push_back(',');
    out += "{\"hwid\":[";
    for (std::size_t b = 0; b < device.hwid.size(); ++b) {
      if (b) out.push_back(',');
      out += std::to_string(device.hwid[b]);
    }
    out += "],\"time\":" + std::to_string(device.time) + ",\"id\":";
    velmora::append_json_string(out, device.id);
    out += ",\"name\":";
    velmora::append_json_string(out, device.name);
    out += ",\"platform\":";
    velmora::append_json_string(out, device.platform);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text) {
  TreeBuilder builder;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true) ||
      !builder.root || builder.root->kind != Node::Kind::Array) {
    return std::nullopt;
  }
  std::vector<TrustedDevice> devices;
  for (const auto& item : builder.root->items) {
    auto device = read_device(item);
    if (!device) return std::nullopt;
    devices.push_back(std::move(*device));
  }
  return devices;
}

namespace detail {
TrustedDevicesCache& trusted_devices_cache() {
  static TrustedDevicesCache cache;
  return cache;
}
}  // namespace detail

std::vector<TrustedDevice> Config::get_trusted_devices() {
  auto& cache = detail::trusted_devices_cache();
  {
    std::shared_lock lock(cache.mutex);
    if (cache.loaded) return cache.devices;
  }
  std::string stored;
  {
    auto& cell = detail::live_config2();
    std::shared_lock lock(cell.lock);
    stored = cell.value.trusted_devices;
  }
  auto opened = unprotect_text(stored);
  if (!opened.opened) return {};
  auto devices = trusted_devices_from_json(opened.text).value_or(std::vector<TrustedDevice>{});
  const std::size_t before = devices.size();
  devices = without_expired(std::move(devices));
  if (devices.size() != before) Config::set_trusted_devices(devices);
  std::unique_lock lock(cache.mutex);
  // A list stored since the text above was copied (a clearing after a new permanent password, say) is the newer
  // one: the cache keeps it rather than the list read before it.
  if (cache.loaded) return cache.devices;
  cache.devices = devices;
  cache.loaded = true;
  return devices;
}

void Config::set_trusted_devices(std::vector<TrustedDevice> devices) {
  devices = without_expired(std::move(devices));
  const std::string json = trusted_devices_to_json(devices);
  if (json.size() > kMaxTrustedDevicesText) {
    VELMORA_LOG_ERROR(kLogModule, "Trusted devices too large: {}", json.size());
    return;
  }
  const std::string protected_text = protect_text(json, kMaxTrustedDevicesText);
  auto& cell = detail::live_config2();
  std::unique_lock lock(cell.lock);
  detail::change_live(
      cell, "2",
      [protected_text](Config2& live) {
        live.trusted_devices = protected_text;
        return true;
      },
      Config2::store);
  auto& cache = detail::trusted_devices_cache();
  std::unique_lock cache_lock(cache.mutex);
  cache.devices = std::move(devices);
  cache.loaded = true;
}

void Config::remove_trusted_devices(const std::vector<velmora::Bytes>& hwids) {
  auto devices = Config::get_trusted_devices();
  std::erase_if(devices, [&](const TrustedDevice& device) {
    return std::find(hwids.begin(), hwids.end(), device.hwid) != hwids.end();
  });
  Config::set_trusted_devices(std::move(devices));
}

std::string Config::get_trusted_devices_text() { return trusted_devices_to_json(Config::get_trusted_devices()); }

}  // namespace service::config

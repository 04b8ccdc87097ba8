#include "loopback_picture.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "velmora/platform/parlane/poster.hpp"
#include "velmora_peer_requests.hpp"

namespace velmora::platform::parlane {

namespace {

// Digits 0-9, three columns by five rows, top row first, the high bit the left column.
constexpr std::array<std::array<uint8_t, 5>, 10> kDigits = {{
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
}};
constexpr int kDigitScale = 6;

struct Bgra {
  uint8_t b, g, r, a;
};

void put(std::vector<uint8_t>& f, int32_t w, int32_t h, int32_t x, int32_t y, Bgra c) {
  if (x < 0 || y < 0 || x >= w || y >= h) return;
  uint8_t* p = f.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4;
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
  p[3] = c.a;
}

int64_t text_number(const nlohmann::json& v, bool& ok) {
  ok = false;
  if (v.is_number_integer()) {
    ok = true;
    return v.get<int64_t>();
  }
  if (!v.is_string()) return 0;
  const std::string& t = v.get_ref<const std::string&>();
  char* end = nullptr;
  const long long n = std::strtoll(t.c_str(), &end, 10);
  ok = !t.empty() && end != nullptr && *end == '\0';
  return n;
}

void deliver(Session& s) {
  if (!s.stream_port) return;
  FrameSlot& slot = s.frames[0];
  if (slot.ready) {
    // The UI still reads the last frame in place: the new one follows its release.
    s.loopback_pending = true;
    return;
  }
  s.loopback_pending = false;
  slot.pixels = render_loopback_frame(s.loopback_size.first, s.loopback_size.second, s.loopback_pointer, s.loopback_key);
  slot.width = s.loopback_size.first;
  slot.height = s.loopback_size.second;
  slot.ready = true;
  ++slot.delivered;
  post_session_message(s, reply_success(CoreList{int32_t{1}, int32_t{0}}));
}

nlohmann::json resolutions_json() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [w, h] : loopback_resolutions()) list.push_back({{"width", w}, {"height", h}});
  return nlohmann::json{{"resolutions", list}};
}

}  // namespace

const std::vector<std::pair<int32_t, int32_t>>& loopback_resolutions() {
  static const std::vector<std::pair<int32_t, int32_t>> sizes = {{2560, 1440}, {1920, 1080}, {1280, 720}};
  return sizes;
}

std::string loopback_change_resolution(Session& s, int32_t display, int32_t width, int32_t height) {
  if (display != 0) return "the loopback peer has one display, 0";
  const std::pair<int32_t, int32_t> wanted{width, height};
  const auto& sizes = loopback_resolutions();
  if (std::find(sizes.begin(), sizes.end(), wanted) == sizes.end()) {
    return "the loopback display offers no " + std::to_string(width) + "x" + std::to_string(height);
  }
  s.loopback_size = wanted;
  if (s.loopback_pointer) {
    s.loopback_pointer->first = std::min(s.loopback_pointer->first, width - 1);
    s.loopback_pointer->second = std::min(s.loopback_pointer->second, height - 1);
  }
  if (!s.stream_port) return "";
  const nlohmann::json event = {{"name", "switch_display"}, {"display", "0"},         {"x", "0"},
                                {"y", "0"},                {"width", std::to_string(width)},
                                {"height", std::to_string(height)}, {"cursor_embedded", "0"},
                                {"original_width", "1280"}, {"original_height", "720"},
                                {"resolutions", resolutions_json().dump()}};
  poster().post_event_text(*s.stream_port, event.dump());
  deliver(s);
  return "";
}

bool loopback_picture_enabled() {
  const char* v = std::getenv("PARLANE_LOOPBACK_PICTURE");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::vector<uint8_t> render_loopback_frame(int32_t width, int32_t height, std::optional<std::pair<int32_t, int32_t>> pointer,
                                           int64_t keyUsage) {
  if (width <= 0 || height <= 0) return {};
  std::vector<uint8_t> f(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const bool grid = x % 80 == 0 || y % 80 == 0;
      put(f, width, height, x, y, grid ? Bgra{0x70, 0x60, 0x50, 0xff} : Bgra{0x40, 0x30, 0x20, 0xff});
    }
  }
  if (pointer) {
    const auto [px, py] = *pointer;
    for (int32_t d = 4; d <= 12; ++d) {
      put(f, width, height, px - d, py, Bgra{0xff, 0xff, 0xff, 0xff});
      put(f, width, height, px + d, py, Bgra{0xff, 0xff, 0xff, 0xff});
      put(f, width, height, px, py - d, Bgra{0xff, 0xff, 0xff, 0xff});
      put(f, width, height, px, py + d, Bgra{0xff, 0xff, 0xff, 0xff});
    }
    for (int32_t dy = -2; dy <= 2; ++dy) {
      for (int32_t dx = -2; dx <= 2; ++dx) put(f, width, height, px + dx, py + dy, Bgra{0x00, 0x00, 0xff, 0xff});
    }
  }
  if (keyUsage > 0) {
    const std::string digits = std::to_string(keyUsage);
    for (std::size_t i = 0; i < digits.size(); ++i) {
      const auto& rows = kDigits[static_cast<std::size_t>(digits[i] - '0')];
      const int32_t left = 16 + static_cast<int32_t>(i) * 4 * kDigitScale;
      for (int32_t row = 0; row < 5; ++row) {
        for (int32_t col = 0; col < 3; ++col) {
          if ((rows[static_cast<std::size_t>(row)] >> (2 - col) & 1) == 0) continue;
          for (int32_t sy = 0; sy < kDigitScale; ++sy) {
            for (int32_t sx = 0; sx < kDigitScale; ++sx) {
              put(f, width, height, left + col * kDigitScale + sx, 16 + row * kDigitScale + sy,
                  Bgra{0x00, 0xe0, 0xff, 0xff});
            }
          }
        }
      }
    }
  }
  return f;
}

// The loopback peer's platform and version: a Linux 1.0.0 peer unless PARLANE_LOOPBACK_PLATFORM and
// PARLANE_LOOPBACK_VERSION name others (a newer desktop peer offers what an old Linux one does not, such as relative
// mouse mode).
std::string loopback_peer_field(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

std::string loopback_peer_info_event() {
  const nlohmann::json displays = nlohmann::json::array(
      {{{"x", 0}, {"y", 0}, {"width", kLoopbackWidth}, {"height", kLoopbackHeight}},});
  const nlohmann::json event = {
      {"name", "peer_info"},
      {"version", loopback_peer_field("PARLANE_LOOPBACK_VERSION", "1.0.0")},
      {"username", "loopback"},
      {"hostname", "loopback"},
      {"platform", loopback_peer_field("PARLANE_LOOPBACK_PLATFORM", "Linux")},
      {"sas_enabled", "false"},
      {"current_display", "0"},
      {"displays", displays.dump()},
      // Privacy mode without a list of implementations: the UI turns it on and off through the plain toggle option.
      {"features", nlohmann::json{{"privacy_mode", true}}.dump()},
      {"resolutions", resolutions_json().dump()},
      {"platform_additions", nlohmann::json{{"is_wayland", false}}.dump()},
  };
  return event.dump();
}

void loopback_privacy_mode_changed(Session& s) {
  if (!loopback_picture_enabled() || !s.stream_port) return;
  // The UI reads the new state back from the session's "privacy-mode" toggle once told it changed.
  poster().post_event_text(*s.stream_port, nlohmann::json{{"name", "update_privacy_mode"}}.dump());
}

std::string loopback_toggle_virtual_display(Session& s, int64_t index, bool on) {
  // The loopback peer's driver: the numbered displays 1..4 by default; with PARLANE_LOOPBACK_IDD=amyuni the other
  // driver, which plugs one display in or out at a time (index 0), at most four.
  const char* driver = std::getenv("PARLANE_LOOPBACK_IDD");
  if (driver != nullptr && std::strcmp(driver, "amyuni") == 0) {
    if (index == -1 && !on) {
      s.amyuni_virtual_displays = 0;
    } else if (index == 0 && on) {
      if (s.amyuni_virtual_displays >= 4) return "no more than 4 virtual displays";
      ++s.amyuni_virtual_displays;
    } else if (index == 0) {
      if (s.amyuni_virtual_displays == 0) return "no virtual display to plug out";
      --s.amyuni_virtual_displays;
    } else {
      return "no virtual display " + std::to_string(index);
    }
    if (s.stream_port) {
      const nlohmann::json additions = {{"idd_impl", "amyuni_idd"}, {"amyuni_virtual_displays", s.amyuni_virtual_displays}};
      poster().post_event_text(*s.stream_port, nlohmann::json{{"name", "sync_platform_additions"},
                                                              {"platform_additions", additions.dump()}}.dump());
    }
    return {};
  }
  if (index == -1 && !on) {
    s.virtual_displays.clear();
  } else if (index >= 1 && index <= 4) {
    if (on) {
      s.virtual_displays.insert(index);
    } else {
      s.virtual_displays.erase(index);
    }
  } else {
    return "no virtual display " + std::to_string(index);
  }
  if (s.stream_port) {
    const nlohmann::json additions = {{"idd_impl", "parlane_idd"},
                                      {"parlane_virtual_displays", nlohmann::json(s.virtual_displays)}};
    poster().post_event_text(*s.stream_port, nlohmann::json{{"name", "sync_platform_additions"},
                                                            {"platform_additions", additions.dump()}}.dump());
  }
  return {};
}

namespace {

bool velmora_loopback_peer_enabled() {
  const char* on = std::getenv("PARLANE_VELMORA_PEER");
  return on != nullptr && std::string_view(on) == "1";
}

const nlohmann::json kVelmoraLoopbackFlags = {
    {"velmora_display_management", 1}, {"velmora_virtual_display", 1}, {"velmora_virtual_display_2048", 1},
    {"velmora_workspace", 1},           {"velmora_workspace_overview", 1}, {"velmora_native_drop", 1}};

}  // namespace

void loopback_stream_started(Session& s) {
  if (!loopback_picture_enabled() || !s.stream_port) return;
  // The first frame waits for the UI to size the display: a frame read before the peer's information is in place
  // would be measured against a display the UI does not know yet, and refused.
  if (velmora_loopback_peer_enabled()) {
    // The product's remote Mac: the screens, workspaces and drops of the product answer as on a real one.
    velmora_peer_command(s, nlohmann::json{{"additions", kVelmoraLoopbackFlags}});
    poster().post_event_text(*s.stream_port, velmora_peer_info_event(s).dump());
    return;
  }
  poster().post_event_text(*s.stream_port, loopback_peer_info_event());
}

void loopback_display_sized(Session& s, int32_t display) {
  if (display != 0 || !loopback_picture_enabled()) return;
  if (s.frames[0].delivered == 0) deliver(s);
}

void loopback_input(Session& s, const nlohmann::json& entry) {
  if (!loopback_picture_enabled()) return;
  const std::string kind = entry.value("kind", "");
  if (kind == "key") {
    if (!entry.value("down", false)) return;
    s.loopback_key = entry.value("usbHid", int64_t{0});
  } else if (kind == "mouse") {
    const nlohmann::json& msg = entry["msg"];
    const std::string type = msg.contains("type") && msg["type"].is_string() ? msg["type"].get<std::string>() : "";
    // Buttons, wheel and trackpad steps carry no position; a relative move carries the pointer's motion, which
    // moves the peer's pointer from where it was (the picture's centre when it has not been seen).
    const bool relative = type == "move_relative";
    if (!type.empty() && type != "move" && !relative) return;
    if (!msg.contains("x") || !msg.contains("y")) return;
    bool okx = false, oky = false;
    int64_t x = text_number(msg["x"], okx);
    int64_t y = text_number(msg["y"], oky);
    if (!okx || !oky) return;
    if (relative) {
      const std::pair<int32_t, int32_t> from =
          s.loopback_pointer.value_or(std::pair<int32_t, int32_t>{s.loopback_size.first / 2, s.loopback_size.second / 2});
      x = std::clamp<int64_t>(x, -s.loopback_size.first, s.loopback_size.first) + from.first;
      y = std::clamp<int64_t>(y, -s.loopback_size.second, s.loopback_size.second) + from.second;
    }
    s.loopback_pointer = std::pair<int32_t, int32_t>{
        static_cast<int32_t>(std::clamp<int64_t>(x, 0, s.loopback_size.first - 1)),
        static_cast<int32_t>(std::clamp<int64_t>(y, 0, s.loopback_size.second - 1))};
  } else {
    return;
  }
  deliver(s);
}

void answer_unreachable_peer(Session& s) {
  constexpr int32_t kRemoteDesktop = 0;
  constexpr int32_t kViewCamera = 4;
  // File transfers, terminals and port forwards have this computer for their remote side and run without a peer.
  if (s.conn_type != kRemoteDesktop && s.conn_type != kViewCamera) return;
  if (loopback_picture_enabled() || Core::instance().state.remote_side_scripted || !s.stream_port) return;
  const nlohmann::json event = {{"name", "msgbox"},           {"type", "error"}, {"title", "Connection Error"},
                                {"text", "ID does not exist"}, {"link", ""},      {"hasRetry", "true"}};
  poster().post_event_text(*s.stream_port, event.dump());
}

void loopback_frame_released(Session& s, int32_t display) {
  if (display == 0 && s.loopback_pending && loopback_picture_enabled()) deliver(s);
}

void loopback_refresh(Session& s, int32_t display) {
  if (display == 0 && loopback_picture_enabled()) deliver(s);
}

}  // namespace velmora::platform::parlane

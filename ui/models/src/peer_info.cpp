#include "velmora/ui/models/peer_info.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "velmora/ui/common/formatters.hpp"

namespace velmora::ui::models {

namespace {

using velmora::err;

// A JSON value in its text form, as the core's loosely typed fields are read ("1" and 1 both give "1").
std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::optional<int64_t> parse_integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    if (value > (std::numeric_limits<int64_t>::max() - (text[i] - '0')) / 10) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -value : value;
}

velmora::Result<int64_t, std::string> integer_field(const Json& object, const char* key, int64_t fallback) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return fallback;
  if (!found->is_number_integer() && !found->is_number_unsigned()) {
    return err(std::string("\"") + key + "\" is not an integer: " + found->dump());
  }
  if (found->is_number_unsigned() && found->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return err(std::string("\"") + key + "\" is out of range: " + found->dump());
  }
  return found->get<int64_t>();
}

velmora::Result<double, std::string> number_field(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return 0.0;
  if (!found->is_number()) return err(std::string("\"") + key + "\" is not a number: " + found->dump());
  return found->get<double>();
}

}  // namespace

bool Display::isOriginalResolution() const {
  const double s = scale > 1.0 ? scale : 1.0;
  return width == std::llround(static_cast<double>(originalWidth) * s) &&
         height == std::llround(static_cast<double>(originalHeight) * s);
}

std::vector<Display> PeerInfo::getCurDisplays() const {
  if (currentDisplay == -1) return displays;
  if (currentDisplay < 0 || static_cast<std::size_t>(currentDisplay) >= displays.size()) return {};
  return {displays[static_cast<std::size_t>(currentDisplay)]};
}

std::optional<Display> PeerInfo::tryGetDisplay() const {
  if (displays.empty()) return std::nullopt;
  if (currentDisplay >= 0 && static_cast<std::size_t>(currentDisplay) < displays.size()) {
    return displays[static_cast<std::size_t>(currentDisplay)];
  }
  return displays.front();
}

std::optional<Display> PeerInfo::tryGetDisplayIfNotAllDisplay(std::optional<int> index) const {
  const int i = index.value_or(currentDisplay);
  if (displays.empty() || i < 0 || static_cast<std::size_t>(i) >= displays.size()) return std::nullopt;
  return displays[static_cast<std::size_t>(i)];
}

double PeerInfo::scaleOfDisplay(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= displays.size()) return 1.0;
  const double s = displays[static_cast<std::size_t>(index)].scale;
  return s > 1.0 ? s : 1.0;
}

std::optional<Rect> PeerInfo::getDisplayRect(int index) const {
  auto display = tryGetDisplayIfNotAllDisplay(index);
  if (!display) return std::nullopt;
  return Rect{display->x, display->y, static_cast<double>(display->width), static_cast<double>(display->height)};
}

bool PeerInfo::cursorEmbedded() const {
  auto display = tryGetDisplay();
  return display && display->cursorEmbedded;
}

bool PeerInfo::isWayland() const { return platformAdditions.value("is_wayland", Json(false)) == Json(true); }
bool PeerInfo::isInstalled() const {
  return platform != "Windows" || platformAdditions.value("is_installed", Json(false)) == Json(true);
}
bool PeerInfo::isAmyuniIdd() const { return platformAdditions.value("idd_impl", Json("")) == Json("amyuni_idd"); }
bool PeerInfo::isParlaneIdd() const { return platformAdditions.value("idd_impl", Json("")) == Json("parlane_idd"); }
int64_t PeerInfo::amyuniVirtualDisplayCount() const {
  auto found = platformAdditions.find("amyuni_virtual_displays");
  return found != platformAdditions.end() && found->is_number_integer() ? found->get<int64_t>() : 0;
}
std::vector<int64_t> PeerInfo::ParlaneVirtualDisplays() const {
  std::vector<int64_t> out;
  auto found = platformAdditions.find("parlane_virtual_displays");
  if (found == platformAdditions.end() || !found->is_array()) return out;
  for (const auto& item : *found) {
    if (item.is_number_integer()) out.push_back(item.get<int64_t>());
  }
  return out;
}

velmora::Result<Display, std::string> evtToDisplay(const Json& object, std::string* scale_note) {
  if (!object.is_object()) return err("a display is not a JSON object: " + object.dump());
  Display d;
  VELMORA_TRY(auto id, integer_field(object, "velmora_display_id", 0));
  VELMORA_TRY(auto x, number_field(object, "x"));
  VELMORA_TRY(auto y, number_field(object, "y"));
  VELMORA_TRY(auto width, integer_field(object, "width", 1080));
  VELMORA_TRY(auto height, integer_field(object, "height", 720));
  VELMORA_TRY(auto original_width, integer_field(object, "original_width", -1));
  VELMORA_TRY(auto original_height, integer_field(object, "original_height", -1));
  d.velmoraDisplayId = id;
  d.x = x;
  d.y = y;
  d.width = width;
  d.height = height;
  d.originalWidth = original_width;
  d.originalHeight = original_height;
  auto embedded = object.find("cursor_embedded");
  d.cursorEmbedded = embedded != object.end() && embedded->is_number() && embedded->get<double>() == 1.0;
  auto scaled = object.find("scaled_width");
  if (scaled != object.end()) {
    const std::string scaled_text = text_form(*scaled);
    const std::optional<int64_t> scaled_width = parse_integer(scaled_text);
    if (scaled_width && *scaled_width > 0 && d.width > 0) {
      d.scale = std::max(static_cast<double>(d.width) / static_cast<double>(*scaled_width), 1.0);
    } else if (scale_note != nullptr) {
      *scale_note = "Invalid scaled_width (" + scaled_text + ") or width (" + std::to_string(d.width) +
                    "), using default scale 1.0";
    }
  }
  return d;
}

velmora::Result<std::vector<Display>, std::string> decode_displays(const std::string& text,
                                                                   std::vector<std::string>* notes) {
  const Json list = Json::parse(text, nullptr, false);
  if (list.is_discarded()) return err("\"displays\" is not JSON: " + text);
  if (!list.is_array()) return err("\"displays\" is not a JSON list: " + text);
  std::vector<Display> displays;
  for (const auto& item : list) {
    std::string note;
    VELMORA_TRY(auto display, evtToDisplay(item, &note));
    if (!note.empty() && notes != nullptr) notes->push_back(std::move(note));
    displays.push_back(display);
  }
  return displays;
}

velmora::Result<std::vector<Resolution>, std::string> decode_resolutions(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return err("not JSON: " + text);
  if (value.is_object()) {
    auto inner = value.find("resolutions");
    if (inner == value.end()) return err("no \"resolutions\" in " + text);
    value = *inner;
  }
  if (!value.is_array()) return err("not a list: " + text);
  std::vector<Resolution> out;
  for (const auto& item : value) {
    if (!item.is_object()) continue;
    auto w = item.find("width");
    auto h = item.find("height");
    if (w == item.end() || h == item.end() || !w->is_number_integer() || !h->is_number_integer()) continue;
    const int64_t width = w->get<int64_t>();
    const int64_t height = h->get<int64_t>();
    if (width > 0 && height > 0) out.push_back({width, height});
  }
  std::stable_sort(out.begin(), out.end(), [](const Resolution& a, const Resolution& b) {
    return a.width != b.width ? a.width > b.width : a.height > b.height;
  });
  return out;
}

velmora::Result<Features, std::string> decode_features(const std::string& text) {
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return err("\"features\" is not a JSON object: " + text);
  Features f;
  auto privacy = value.find("privacy_mode");
  f.privacyMode = privacy != value.end() && *privacy == Json(true);
  return f;
}

std::string encodeVelmoraDisplay(int index, const std::vector<Display>& displays) {
  Json out = Json::object();
  out["currentDisplay"] = index;
  if (index >= 0 && static_cast<std::size_t>(index) < displays.size()) {
    out["displayId"] = displays[static_cast<std::size_t>(index)].velmoraDisplayId;
  }
  return out.dump();
}

int velmoraSavedDisplay(const std::string& saved, const std::vector<Display>& displays) {
  if (saved.empty() || displays.empty()) return 0;
  const Json value = Json::parse(saved, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return 0;
  auto current = value.find("currentDisplay");
  auto display_id = value.find("displayId");
  if (current != value.end() && !current->is_null() && !current->is_number_integer()) return 0;
  if (display_id != value.end() && !display_id->is_null() && !display_id->is_number_integer()) return 0;
  if (current != value.end() && current->is_number_integer() && current->get<int64_t>() == -1) return -1;
  const bool any_id = std::any_of(displays.begin(), displays.end(), [](const Display& d) { return d.velmoraDisplayId > 0; });
  if (display_id != value.end() && display_id->is_number_integer() && display_id->get<int64_t>() > 0 && any_id) {
    const int64_t wanted = display_id->get<int64_t>();
    for (std::size_t i = 0; i < displays.size(); ++i) {
      if (displays[i].velmoraDisplayId == wanted) return static_cast<int>(i);
    }
    return 0;
  }
  if (current != value.end() && current->is_number_integer()) {
    const int64_t i = current->get<int64_t>();
    if (i >= 0 && static_cast<std::size_t>(i) < displays.size()) return static_cast<int>(i);
  }
  return 0;
}

Json CachedPeerData::to_json() const {
  Json out = Json::object();
  out["updatePrivacyMode"] = updatePrivacyMode;
  out["peerInfo"] = peerInfo;
  out["lastCursorId"] = lastCursorId;
  Json perms = Json::object();
  for (const auto& [key, value] : permissions) perms[key] = value;
  out["permissions"] = perms;
  out["secure"] = secure;
  out["direct"] = direct;
  out["streamType"] = streamType;
  return out;
}

velmora::Result<CachedPeerData, std::string> CachedPeerData::fromString(const std::string& text) {
  auto fail = [](const std::string& why) { return err("Failed to parse CachedPeerData: " + why); };
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail("not JSON");
  if (!value.is_object()) return fail("not a JSON object");
  CachedPeerData data;
  for (const char* key : {"updatePrivacyMode", "peerInfo", "lastCursorId", "permissions"}) {
    auto found = value.find(key);
    if (found == value.end() || !found->is_object()) return fail(std::string("\"") + key + "\" is not an object");
  }
  data.updatePrivacyMode = value["updatePrivacyMode"];
  data.peerInfo = value["peerInfo"];
  data.lastCursorId = value["lastCursorId"];
  for (const auto& [key, allowed] : value["permissions"].items()) {
    if (!allowed.is_boolean()) return fail("permission \"" + key + "\" is not a truth value");
    data.permissions[key] = allowed.get<bool>();
  }
  auto secure = value.find("secure");
  auto direct = value.find("direct");
  auto stream = value.find("streamType");
  if (secure == value.end() || !secure->is_boolean()) return fail("\"secure\" is not a truth value");
  if (direct == value.end() || !direct->is_boolean()) return fail("\"direct\" is not a truth value");
  if (stream == value.end() || !stream->is_string()) return fail("\"streamType\" is not a text");
  data.secure = secure->get<bool>();
  data.direct = direct->get<bool>();
  data.streamType = stream->get<std::string>();
  return data;
}

std::string velmoraSessionName(const std::string& alias, const std::string& hostname, const std::string& peerId,
                               const std::string& tabLabel) {
  // One rule for the session model and the tab label.
  return common::velmoraSessionName(alias, hostname, peerId, tabLabel);
}

}  // namespace velmora::ui::models

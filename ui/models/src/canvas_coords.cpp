/*
 * Takes a snapshot of canvas position, cursor position and two rectangles, and turns it into JSON
 * and back. The from...Model functions copy live values, toJson writes them, and
 * RemoteWindowCoords::parse reads text by handing each nested object to its own reader. Readers
 * return an error text instead of throwing, and they share the small checked accessors below. Key
 * names and number kinds have to match between writer and reader, so change both sides together.
 */
#include "velmora/ui/models/canvas_coords.hpp"

#include "velmora/ui/models/cursor_model.hpp"

namespace velmora::ui::models {

namespace {

// A member that must be a real number: JSON integers are refused, as the writer always writes reals.
velmora::Result<double, std::string> real_at(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return velmora::err(std::string("missing \"") + key + "\"");
  if (!found->is_number_float()) return velmora::err(std::string("\"") + key + "\" is not a real number");
  return found->get<double>();
}

// Unlike real_at, this takes integers too, so a rectangle written as {"l": 10} is read as 10.0.
velmora::Result<double, std::string> number_at(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) {
    return velmora::err(std::string("\"") + key + "\" is not a number");
  }
  return found->get<double>();
}

// The result points into the given object, so that object must stay alive and unchanged while the
// pointer is used.
velmora::Result<const Json*, std::string> object_at(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_object()) {
    return velmora::err(std::string("\"") + key + "\" is not an object");
  }
  return &*found;
}

// JSON holds position and size, EdgeRect holds four edges: l 10, t 20, w 100, h 50 becomes right
// 110 and bottom 70.
velmora::Result<EdgeRect, std::string> rect_from(const Json& json) {
  VELMORA_TRY(auto left, number_at(json, "l"));
  VELMORA_TRY(auto top, number_at(json, "t"));
  VELMORA_TRY(auto width, number_at(json, "w"));
  VELMORA_TRY(auto height, number_at(json, "h"));
  return EdgeRect{left, top, left + width, top + height};
}

// The scroll style is the one lenient member: a missing, non-text or unknown value gives
// scrollauto and does not fail the whole canvas.
ScrollStyle scroll_style_from(const Json& object) {
  auto found = object.find("scrollStyle");
  if (found == object.end() || !found->is_string()) return ScrollStyle::scrollauto;
  auto style = scrollStyleFromString(found->get<std::string>());
  return style ? *style : ScrollStyle::scrollauto;
}

}  // namespace

// The reverse of rect_from: the right and bottom edges are written as width and height, so 110 and
// 10 give w 100.
Json rectToJson(const EdgeRect& rect) {
  Json json = Json::object();
  json["l"] = rect.left;
  json["t"] = rect.top;
  json["w"] = rect.right - rect.left;
  json["h"] = rect.bottom - rect.top;
  return json;
}

// Copies plain values, so later moves of the canvas do not show in the result.
CanvasCoords CanvasCoords::fromCanvasModel(const CanvasModel& canvas) {
  CanvasCoords coords;
  coords.x = canvas.x();
  coords.y = canvas.y();
  coords.scale = canvas.scale();
  coords.scrollX = canvas.scrollX();
  coords.scrollY = canvas.scrollY();
  coords.scrollStyle = canvas.scrollStyle();
  coords.width = canvas.width();
  coords.height = canvas.height();
  return coords;
}

// Apart from the scroll style, each member is required and must be a real number; width and height
// sit one level down in "size".
velmora::Result<CanvasCoords, std::string> CanvasCoords::fromJson(const Json& json) {
  if (!json.is_object()) return velmora::err(std::string("the canvas is not an object"));
  CanvasCoords coords;
  VELMORA_TRY(auto x, real_at(json, "x"));
  VELMORA_TRY(auto y, real_at(json, "y"));
  VELMORA_TRY(auto scale, real_at(json, "scale"));
  VELMORA_TRY(auto scrollX, real_at(json, "scrollX"));
  VELMORA_TRY(auto scrollY, real_at(json, "scrollY"));
  VELMORA_TRY(auto size, object_at(json, "size"));
  VELMORA_TRY(auto width, real_at(*size, "w"));
  VELMORA_TRY(auto height, real_at(*size, "h"));
  coords.x = x;
  coords.y = y;
  coords.scale = scale;
  coords.scrollX = scrollX;
  coords.scrollY = scrollY;
  coords.scrollStyle = scroll_style_from(json);
  coords.width = width;
  coords.height = height;
  return coords;
}

// A whole number held as a double is dumped with a decimal point (1.0, not 1), which lets real_at
// accept it after a round trip. A value that is not finite is dumped as null, and real_at refuses
// that.
Json CanvasCoords::toJson() const {
  Json json = Json::object();
  json["x"] = x;
  json["y"] = y;
  json["scale"] = scale;
  json["scrollX"] = scrollX;
  json["scrollY"] = scrollY;
  json["scrollStyle"] = scrollStyleName(scrollStyle);
  Json size = Json::object();
  size["w"] = width;
  size["h"] = height;
  json["size"] = std::move(size);
  return json;
}

CursorCoords CursorCoords::fromCursorModel(const CursorModel& cursor) { return CursorCoords{cursor.x(), cursor.y()}; }

// The JSON keys are offset_x and offset_y, spelled differently from the members they fill.
velmora::Result<CursorCoords, std::string> CursorCoords::fromJson(const Json& json) {
  if (!json.is_object()) return velmora::err(std::string("the cursor is not an object"));
  VELMORA_TRY(auto x, real_at(json, "offset_x"));
  VELMORA_TRY(auto y, real_at(json, "offset_y"));
  return CursorCoords{x, y};
}

Json CursorCoords::toJson() const {
  Json json = Json::object();
  json["offset_x"] = offsetX;
  json["offset_y"] = offsetY;
  return json;
}

// The four nested objects are looked up before any of them is decoded, so a missing one is
// reported ahead of a bad number inside another.
velmora::Result<RemoteWindowCoords, std::string> RemoteWindowCoords::fromJson(const Json& json) {
  if (!json.is_object()) return velmora::err(std::string("the window coordinates are not an object"));
  VELMORA_TRY(auto window, object_at(json, "windowRect"));
  VELMORA_TRY(auto canvas, object_at(json, "canvas"));
  VELMORA_TRY(auto cursor, object_at(json, "cursor"));
  VELMORA_TRY(auto remote, object_at(json, "remoteRect"));
  RemoteWindowCoords coords;
  VELMORA_TRY(auto window_rect, rect_from(*window));
  VELMORA_TRY(auto canvas_coords, CanvasCoords::fromJson(*canvas));
  VELMORA_TRY(auto cursor_coords, CursorCoords::fromJson(*cursor));
  VELMORA_TRY(auto remote_rect, rect_from(*remote));
  coords.windowRect = window_rect;
  coords.canvas = canvas_coords;
  coords.cursor = cursor_coords;
  coords.remoteRect = remote_rect;
  return coords;
}

// Parsing runs with exceptions off, so malformed text comes back as a discarded value, which has
// to be tested before fromJson looks at it.
velmora::Result<RemoteWindowCoords, std::string> RemoteWindowCoords::parse(const std::string& text) {
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) return velmora::err(std::string("the window coordinates are not JSON"));
  return fromJson(json);
}

Json RemoteWindowCoords::toJson() const {
  Json json = Json::object();
  json["canvas"] = canvas.toJson();
  json["cursor"] = cursor.toJson();
  json["windowRect"] = rectToJson(windowRect);
  json["remoteRect"] = rectToJson(remoteRect);
  return json;
}

}  // namespace velmora::ui::models

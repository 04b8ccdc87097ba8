#include "velmora/ui/bridge/decoders.hpp"

#include <limits>

namespace velmora::ui::bridge {

namespace {

std::string expected(const char* what, const WireValue& payload) {
  return std::string("expected ") + what + " but got " + payload.kind_name() + " " + payload.debug_string();
}

// Null is absent; any other payload must decode as the value itself.
template <class T>
DecodeResult<std::optional<T>> optional_of(const WireValue& payload, Decoder<T> decode) {
  if (payload.is_null()) return std::optional<T>();
  VELMORA_TRY(T value, decode(payload));
  return std::optional<T>(std::move(value));
}

// A cursor image as both the cursor shape and the cursor item carry it: hotx, hoty, width, height (integers) and
// the colors (bytes), from items[first] on. The caller has checked that the items are there.
DecodeResult<CursorShape> cursor_image(const WireValue::List& items, std::size_t first) {
  CursorShape shape;
  int64_t* fields[] = {&shape.hotx, &shape.hoty, &shape.width, &shape.height};
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = items[first + i].as_int();
    if (!value) return velmora::err(expected("integer", items[first + i]));
    *fields[i] = *value;
  }
  const auto* colors = items[first + 4].as_bytes();
  if (colors == nullptr) return velmora::err(expected("bytes", items[first + 4]));
  shape.colors = colors->to_vector();
  return shape;
}

}  // namespace

DecodeResult<void> wire2api_unit(const WireValue&) { return {}; }

DecodeResult<std::string> wire2api_String(const WireValue& payload) {
  if (const auto* text = payload.as_string()) return *text;
  return velmora::err(expected("text", payload));
}

DecodeResult<bool> wire2api_bool(const WireValue& payload) {
  if (const auto* b = payload.as_bool()) return *b;
  return velmora::err(expected("bool", payload));
}

DecodeResult<int32_t> wire2api_i32(const WireValue& payload) {
  auto value = payload.as_int();
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return velmora::err(expected("int32", payload));
  }
  return static_cast<int32_t>(*value);
}

DecodeResult<int64_t> wire2api_i64(const WireValue& payload) {
  if (auto value = payload.as_int()) return *value;
  return velmora::err(expected("int64", payload));
}

DecodeResult<std::size_t> wire2api_usize(const WireValue& payload) {
  auto value = payload.as_int();
  if (!value || *value < 0) return velmora::err(expected("usize", payload));
  return static_cast<std::size_t>(*value);
}

DecodeResult<double> wire2api_f64(const WireValue& payload) {
  if (const auto* d = payload.as_double()) return *d;
  return velmora::err(expected("double", payload));
}

DecodeResult<std::optional<std::string>> wire2api_opt_String(const WireValue& payload) {
  return optional_of<std::string>(payload, &wire2api_String);
}

DecodeResult<std::optional<bool>> wire2api_opt_box_autoadd_bool(const WireValue& payload) {
  return optional_of<bool>(payload, &wire2api_bool);
}

DecodeResult<std::optional<int32_t>> wire2api_opt_box_autoadd_i32(const WireValue& payload) {
  return optional_of<int32_t>(payload, &wire2api_i32);
}

DecodeResult<std::optional<std::vector<int32_t>>> wire2api_opt_int_32_list(const WireValue& payload) {
  if (payload.is_null()) return std::optional<std::vector<int32_t>>();
  if (const auto* ints = payload.as_int32s()) return std::optional<std::vector<int32_t>>(ints->values);
  return velmora::err(expected("int32 buffer", payload));
}

DecodeResult<std::vector<std::string>> wire2api_StringList(const WireValue& payload) {
  const auto* list = payload.as_list();
  if (list == nullptr) return velmora::err(expected("array of texts", payload));
  std::vector<std::string> texts;
  texts.reserve(list->size());
  for (const auto& item : *list) {
    VELMORA_TRY(std::string text, wire2api_String(item));
    texts.push_back(std::move(text));
  }
  return texts;
}

DecodeResult<CursorShape> wire2api_cursor_shape(const WireValue& payload) {
  const auto* list = payload.as_list();
  if (list == nullptr) return velmora::err(expected("array", payload));
  if (list->size() != 5) {
    return velmora::err("unexpected arr length: expect 5 but see " + std::to_string(list->size()));
  }
  return cursor_image(*list, 0);
}

DecodeResult<std::optional<CursorShape>> wire2api_opt_box_autoadd_cursor_shape(const WireValue& payload) {
  return optional_of<CursorShape>(payload, &wire2api_cursor_shape);
}

DecodeResult<EventToUI> wire2api_event_to_ui(const WireValue& payload) {
  const auto* list = payload.as_list();
  if (list == nullptr || list->empty()) return velmora::err(expected("array [tag, fields...]", payload));
  const auto& items = *list;
  auto need = [&](std::size_t count) -> std::optional<std::string> {
    if (items.size() < count) return "event item too short: " + payload.debug_string();
    return std::nullopt;
  };
  const auto tag = items[0].as_int();
  if (!tag) return velmora::err(std::string("unreachable"));
  switch (*tag) {
    case 0: {
      if (auto short_item = need(2)) return velmora::err(*short_item);
      const auto* text = items[1].as_string();
      if (text == nullptr) return velmora::err(expected("text", items[1]));
      return EventToUI{EventToUI::Event{*text}};
    }
    case 1: {
      if (auto short_item = need(2)) return velmora::err(*short_item);
      auto display = items[1].as_int();
      if (!display) return velmora::err(expected("integer", items[1]));
      return EventToUI{EventToUI::Rgba{static_cast<int32_t>(*display)}};
    }
    case 2: {
      if (auto short_item = need(3)) return velmora::err(*short_item);
      auto display = items[1].as_int();
      const bool* gpu = items[2].as_bool();
      if (!display) return velmora::err(expected("integer", items[1]));
      if (gpu == nullptr) return velmora::err(expected("bool", items[2]));
      return EventToUI{EventToUI::Texture{static_cast<int32_t>(*display), *gpu}};
    }
    case 3: {
      if (auto short_item = need(7)) return velmora::err(*short_item);
      const auto* id = items[1].as_string();
      if (id == nullptr) return velmora::err(expected("text", items[1]));
      VELMORA_TRY(auto image, cursor_image(items, 2));
      return EventToUI{EventToUI::Cursor{*id, image.hotx, image.hoty, image.width, image.height,
                                         std::move(image.colors)}};
    }
    default:
      return velmora::err(std::string("unreachable"));
  }
}

}  // namespace velmora::ui::bridge

// Input, control, portable-service and privacy-mode payloads.
#include "codecs.hpp"
#include "velmora/base/utf8.hpp"

namespace service::ipc::detail {

namespace {

constexpr std::string_view kPrivacyNames[] = {"OffSucceeded", "OffByPeer", "OffUnknown"};
constexpr std::string_view kMouseNames[] = {"MoveTo", "MoveRelative", "Down", "Up",
                                            "Click",  "ScrollX",      "ScrollY", "Refresh"};
constexpr std::string_view kButtonNames[] = {"Left",     "Middle",     "Right",      "Back",       "Forward",
                                             "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight"};
constexpr std::string_view kKeyboardNames[] = {"Sequence", "KeyDown", "KeyUp", "KeyClick", "GetKeyState"};
constexpr std::string_view kKeyboardResponseNames[] = {"GetKeyState"};
constexpr std::string_view kControlNames[] = {"Resolution"};
constexpr std::string_view kPortableNames[] = {"Ping",  "Pong",    "AuthToken", "AuthResult",   "ConnCount",
                                               "Mouse", "Pointer", "Key",       "RequestStart", "WillClose",
                                               "CmShowElevation"};
constexpr std::string_view kKeyNames[] = {
    "Alt",       "Backspace",  "CapsLock", "Command",  "Control",   "Delete",      "DownArrow",  "End",
    "Escape",    "F1",         "F10",      "F11",      "F12",       "F2",          "F3",         "F4",
    "F5",        "F6",         "F7",       "F8",       "F9",        "Home",        "LeftArrow",  "Meta",
    "Option",    "PageDown",   "PageUp",   "Return",   "RightArrow", "Shift",      "Space",      "Super",
    "Tab",       "UpArrow",    "Windows",  "Numpad0",  "Numpad1",   "Numpad2",     "Numpad3",    "Numpad4",
    "Numpad5",   "Numpad6",    "Numpad7",  "Numpad8",  "Numpad9",   "Cancel",      "Clear",      "Pause",
    "Kana",      "Hangul",     "Junja",    "Final",    "Hanja",     "Kanji",       "Convert",    "Select",
    "Print",     "Execute",    "Snapshot", "Insert",   "Help",      "Sleep",       "Separator",  "VolumeUp",
    "VolumeDown", "Mute",      "Scroll",   "NumLock",  "RWin",      "Apps",        "Multiply",   "Add",
    "Subtract",  "Decimal",    "Divide",   "Equals",   "NumpadEnter", "RightShift", "RightControl", "RightAlt",
    "Layout",    "Raw"};
static_assert(std::size(kKeyNames) == 82);

constexpr EnumNames kPrivacy{"PrivacyModeState", kPrivacyNames};
constexpr EnumNames kMouse{"DataMouse", kMouseNames};
constexpr EnumNames kButton{"MouseButton", kButtonNames};
constexpr EnumNames kKeyboard{"DataKeyboard", kKeyboardNames};
constexpr EnumNames kKeyboardResponse{"DataKeyboardResponse", kKeyboardResponseNames};
constexpr EnumNames kControl{"DataControl", kControlNames};
constexpr EnumNames kPortable{"DataPortableService", kPortableNames};
constexpr EnumNames kKey{"KeyboardKey", kKeyNames};

// ---- plain enumerations ------------------------------------------------------------------------------------

R<MouseButton> read_button(const Value& v, Ctx ctx) {
  return read_external<MouseButton>(
      v, kButton, ctx, [](size_t) { return false; },
      [](size_t index, const Value*) -> R<MouseButton> { return static_cast<MouseButton>(index); });
}

// Decodes the single Unicode scalar value of a UTF-8 text; false unless the text holds exactly one.
bool single_character(const std::string& text, char32_t& out) {
  if (text.empty()) return false;
  const size_t len = velmora::utf8_sequence_length(text, 0);
  if (len == 0 || text.size() != len) return false;
  auto c = static_cast<unsigned char>(text[0]);
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  out = cp;
  return true;
}

constexpr size_t kLayout = static_cast<size_t>(KeyboardKeyName::Layout);
constexpr size_t kRaw = static_cast<size_t>(KeyboardKeyName::Raw);

R<KeyboardKey> read_key(const Value& v, Ctx ctx) {
  return read_external<KeyboardKey>(
      v, kKey, ctx, [](size_t index) { return index == kLayout || index == kRaw; },
      [](size_t index, const Value* payload) -> R<KeyboardKey> {
        if (index == kLayout) {
          char32_t c = 0;
          if (payload->kind != Kind::String) return velmora::err(json::invalid_type(*payload, "a character"));
          if (!single_character(payload->text, c)) return velmora::err(json::invalid_value(*payload, "a character"));
          return KeyboardKey::layout(c);
        }
        if (index == kRaw) {
          VELMORA_TRY(uint16_t code, read_int<uint16_t>(*payload));
          return KeyboardKey::raw_code(code);
        }
        return KeyboardKey::named(static_cast<KeyboardKeyName>(index));
      });
}

void write_key(json::Writer& w, const KeyboardKey& key) {
  auto index = static_cast<size_t>(key.name);
  if (index == kLayout) {
    std::string text;
    velmora::append_utf8(text, key.character);
    w.begin_object();
    w.key("Layout");
    w.string(text);
    w.end_object();
  } else if (index == kRaw) {
    w.begin_object();
    w.key("Raw");
    w.unsigned_integer(key.raw);
    w.end_object();
  } else {
    w.string(kKeyNames[index]);
  }
}

R<PrivacyModeState> read_privacy_state(const Value& v, Ctx ctx) {
  return read_adjacent<PrivacyModeState>(v, kPrivacy, ctx, [](size_t index, const Content& c) -> R<PrivacyModeState> {
    VELMORA_TRY_VOID(require_unit(c, kPrivacy, index));
    return static_cast<PrivacyModeState>(index);
  });
}

// Reads a pair of i32 for MoveTo and MoveRelative.
R<std::pair<int32_t, int32_t>> read_i32_pair(const Value& v, std::string_view expected, Ctx ctx) {
  VELMORA_TRY(auto items, read_tuple(v, 2, expected, ctx));
  VELMORA_TRY(int32_t a, read_int<int32_t>(items[0]));
  VELMORA_TRY(int32_t b, read_int<int32_t>(items[1]));
  return std::pair{a, b};
}

constexpr auto resolution_members() {
  using S = control::Resolution;
  return std::tuple{Member<S, int32_t>{"minx", &S::minx}, Member<S, int32_t>{"maxx", &S::maxx},
                    Member<S, int32_t>{"miny", &S::miny}, Member<S, int32_t>{"maxy", &S::maxy}};
}

}  // namespace

// ---- privacy-mode report -----------------------------------------------------------------------------------

void write_content(json::Writer& w, const data::PrivacyModeState& m) {
  w.key("c");
  w.begin_array();
  w.integer(m.code);
  write_unit_adjacent(w, kPrivacyNames[static_cast<size_t>(m.state)]);
  w.string(m.text);
  w.end_array();
}

R<Data> read_privacy_mode_state(const Content& c) {
  VELMORA_TRY(const Value* v, require_content(c));
  VELMORA_TRY(auto items, read_tuple(*v, 3, "a tuple of size 3", c.ctx));
  VELMORA_TRY(int32_t code, read_int<int32_t>(items[0]));
  VELMORA_TRY(PrivacyModeState state, read_privacy_state(items[1], c.ctx));
  VELMORA_TRY(std::string text, read_string(items[2]));
  return Data(data::PrivacyModeState{code, state, std::move(text)});
}

// ---- mouse ----------------------------------------------------------------------------------------------------

void write_content(json::Writer& w, const data::Mouse& m) {
  w.key("c");
  write_adjacent(w, kMouseNames[m.value.index()], [&](json::Writer& out) {
    std::visit(
        [&](const auto& event) {
          using E = std::decay_t<decltype(event)>;
          if constexpr (std::is_same_v<E, mouse::Refresh>) {
            return;
          } else {
            out.key("c");
            if constexpr (std::is_same_v<E, mouse::MoveTo> || std::is_same_v<E, mouse::MoveRelative>) {
              out.begin_array();
              out.integer(event.x);
              out.integer(event.y);
              out.end_array();
            } else if constexpr (std::is_same_v<E, mouse::ScrollX> || std::is_same_v<E, mouse::ScrollY>) {
              out.integer(event.amount);
            } else {
              out.string(kButtonNames[static_cast<size_t>(event.button)]);
            }
          }
        },
        m.value);
  });
}

R<Data> read_mouse(const Content& outer) {
  VELMORA_TRY(const Value* v, require_content(outer));
  VELMORA_TRY(DataMouse event, read_adjacent<DataMouse>(*v, kMouse, outer.ctx, [](size_t index, const Content& c) -> R<DataMouse> {
    if (index == 7) {
      VELMORA_TRY_VOID(require_unit(c, kMouse, index));
      return DataMouse(mouse::Refresh{});
    }
    VELMORA_TRY(const Value* content, require_content(c));
    switch (index) {
      case 0: {
        VELMORA_TRY(auto p, read_i32_pair(*content, "tuple variant DataMouse::MoveTo with 2 elements", c.ctx));
        return DataMouse(mouse::MoveTo{p.first, p.second});
      }
      case 1: {
        VELMORA_TRY(auto p, read_i32_pair(*content, "tuple variant DataMouse::MoveRelative with 2 elements", c.ctx));
        return DataMouse(mouse::MoveRelative{p.first, p.second});
      }
      case 2: {
        VELMORA_TRY(auto b, read_button(*content, c.ctx));
        return DataMouse(mouse::Down{b});
      }
      case 3: {
        VELMORA_TRY(auto b, read_button(*content, c.ctx));
        return DataMouse(mouse::Up{b});
      }
      case 4: {
        VELMORA_TRY(auto b, read_button(*content, c.ctx));
        return DataMouse(mouse::Click{b});
      }
      case 5: {
        VELMORA_TRY(auto a, read_int<int32_t>(*content));
        return DataMouse(mouse::ScrollX{a});
      }
      default: {
        VELMORA_TRY(auto a, read_int<int32_t>(*content));
        return DataMouse(mouse::ScrollY{a});
      }
    }
  }));
  return Data(data::Mouse{std::move(event)});
}

// ---- keyboard -------------------------------------------------------------------------------------------------

void write_content(json::Writer& w, const data::Keyboard& m) {
  w.key("c");
  write_adjacent(w, kKeyboardNames[m.value.index()], [&](json::Writer& out) {
    out.key("c");
    std::visit(
        [&](const auto& event) {
          using E = std::decay_t<decltype(event)>;
          if constexpr (std::is_same_v<E, keyboard::Sequence>) {
            out.string(event.text);
          } else {
            write_key(out, event.key);
          }
        },
        m.value);
  });
}

R<Data> read_keyboard(const Content& outer) {
  VELMORA_TRY(const Value* v, require_content(outer));
  VELMORA_TRY(DataKeyboard event, read_adjacent<DataKeyboard>(*v, kKeyboard, outer.ctx, [](size_t index, const Content& c) -> R<DataKeyboard> {
    VELMORA_TRY(const Value* content, require_content(c));
    if (index == 0) {
      VELMORA_TRY(std::string text, read_string(*content));
      return DataKeyboard(keyboard::Sequence{std::move(text)});
    }
    VELMORA_TRY(KeyboardKey key, read_key(*content, c.ctx));
    switch (index) {
      case 1:
        return DataKeyboard(keyboard::KeyDown{key});
      case 2:
        return DataKeyboard(keyboard::KeyUp{key});
      case 3:
        return DataKeyboard(keyboard::KeyClick{key});
      default:
        return DataKeyboard(keyboard::GetKeyState{key});
    }
  }));
  return Data(data::Keyboard{std::move(event)});
}

void write_content(json::Writer& w, const data::KeyboardResponse& m) {
  w.key("c");
  write_adjacent(w, "GetKeyState", [&](json::Writer& out) {
    out.key("c");
    out.boolean(std::get<keyboard_response::GetKeyState>(m.value).pressed);
  });
}

R<Data> read_keyboard_response(const Content& outer) {
  VELMORA_TRY(const Value* v, require_content(outer));
  VELMORA_TRY(auto event, read_adjacent<DataKeyboardResponse>(*v, kKeyboardResponse, outer.ctx, [](size_t, const Content& c) -> R<DataKeyboardResponse> {
    VELMORA_TRY(const Value* content, require_content(c));
    VELMORA_TRY(bool pressed, read_bool(*content));
    return DataKeyboardResponse(keyboard_response::GetKeyState{pressed});
  }));
  return Data(data::KeyboardResponse{event});
}

// ---- control --------------------------------------------------------------------------------------------------

void write_content(json::Writer& w, const data::Control& m) {
  w.key("c");
  write_adjacent(w, "Resolution", [&](json::Writer& out) {
    out.key("c");
    write_record(out, std::get<control::Resolution>(m.value), resolution_members());
  });
}

R<Data> read_control(const Content& outer) {
  VELMORA_TRY(const Value* v, require_content(outer));
  VELMORA_TRY(auto event, read_adjacent<DataControl>(*v, kControl, outer.ctx, [](size_t, const Content& c) -> R<DataControl> {
    VELMORA_TRY(const Value* content, require_content(c));
    VELMORA_TRY(auto resolution,
                read_record(*content, "struct variant DataControl::Resolution", resolution_members(), c.ctx));
    return DataControl(resolution);
  }));
  return Data(data::Control{event});
}

// ---- portable service -----------------------------------------------------------------------------------------

void write_content(json::Writer& w, const data::DataPortableService& m) {
  w.key("c");
  write_adjacent(w, kPortableNames[m.value.index()], [&](json::Writer& out) {
    std::visit(
        [&](const auto& event) {
          using E = std::decay_t<decltype(event)>;
          if constexpr (std::is_same_v<E, portable::AuthToken>) {
            out.key("c");
            out.string(event.token);
          } else if constexpr (std::is_same_v<E, portable::AuthResult>) {
            out.key("c");
            out.boolean(event.ok);
          } else if constexpr (std::is_same_v<E, portable::ConnCount>) {
            out.key("c");
            if (event.count) {
              out.unsigned_integer(*event.count);
            } else {
              out.null();
            }
          } else if constexpr (std::is_same_v<E, portable::Mouse>) {
            out.key("c");
            out.begin_array();
            out.bytes(event.first);
            out.integer(event.second);
            out.string(event.third);
            out.unsigned_integer(event.fourth);
            out.boolean(event.fifth);
            out.boolean(event.sixth);
            out.end_array();
          } else if constexpr (std::is_same_v<E, portable::Pointer>) {
            out.key("c");
            out.begin_array();
            out.bytes(event.first);
            out.integer(event.second);
            out.end_array();
          } else if constexpr (std::is_same_v<E, portable::Key>) {
            out.key("c");
            out.bytes(event.bytes);
          } else if constexpr (std::is_same_v<E, portable::CmShowElevation>) {
            out.key("c");
            out.boolean(event.show);
          }
        },
        m.value);
  });
}

R<Data> read_data_portable_service(const Content& outer) {
  VELMORA_TRY(const Value* v, require_content(outer));
  VELMORA_TRY(auto event, read_adjacent<DataPortableService>(*v, kPortable, outer.ctx, [](size_t index, const Content& c) -> R<DataPortableService> {
    switch (index) {
      case 0:
      case 1:
      case 8:
      case 9: {
        VELMORA_TRY_VOID(require_unit(c, kPortable, index));
        if (index == 0) return DataPortableService(portable::Ping{});
        if (index == 1) return DataPortableService(portable::Pong{});
        if (index == 8) return DataPortableService(portable::RequestStart{});
        return DataPortableService(portable::WillClose{});
      }
      case 4: {
        if (!c.value || c.value->kind == Kind::Null) return DataPortableService(portable::ConnCount{});
        VELMORA_TRY(uint64_t n, read_int<uint64_t>(*c.value));
        return DataPortableService(portable::ConnCount{n});
      }
      default:
        break;
    }
    VELMORA_TRY(const Value* content, require_content(c));
    switch (index) {
      case 2: {
        VELMORA_TRY(std::string token, read_string(*content));
        return DataPortableService(portable::AuthToken{std::move(token)});
      }
      case 3: {
        VELMORA_TRY(bool ok, read_bool(*content));
        return DataPortableService(portable::AuthResult{ok});
      }
      case 5: {
        VELMORA_TRY(auto items, read_tuple(*content, 6, "a tuple of size 6", c.ctx));
        portable::Mouse mouse_event;
        VELMORA_TRY(mouse_event.first, read_bytes(items[0]));
        VELMORA_TRY(mouse_event.second, read_int<int32_t>(items[1]));
        VELMORA_TRY(mouse_event.third, read_string(items[2]));
        VELMORA_TRY(mouse_event.fourth, read_int<uint32_t>(items[3]));
        VELMORA_TRY(mouse_event.fifth, read_bool(items[4]));
        VELMORA_TRY(mouse_event.sixth, read_bool(items[5]));
        return DataPortableService(std::move(mouse_event));
      }
      case 6: {
        VELMORA_TRY(auto items, read_tuple(*content, 2, "a tuple of size 2", c.ctx));
        portable::Pointer pointer;
        VELMORA_TRY(pointer.first, read_bytes(items[0]));
        VELMORA_TRY(pointer.second, read_int<int32_t>(items[1]));
        return DataPortableService(std::move(pointer));
      }
      case 7: {
        VELMORA_TRY(velmora::Bytes bytes, read_bytes(*content));
        return DataPortableService(portable::Key{std::move(bytes)});
      }
      default: {
        VELMORA_TRY(bool show, read_bool(*content));
        return DataPortableService(portable::CmShowElevation{show});
      }
    }
  }));
  return Data(data::DataPortableService{std::move(event)});
}

}  // namespace service::ipc::detail

namespace service::ipc {

std::string_view keyboard_key_name(KeyboardKeyName name) {
  return detail::kKeyNames[static_cast<std::size_t>(name)];
}

}  // namespace service::ipc

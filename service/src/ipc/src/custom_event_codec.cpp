// Whiteboard events with the cursor record, the side-switch payload and the text pairs.
#include "codecs.hpp"

namespace service::ipc::detail {

namespace {

constexpr std::string_view kEventNames[] = {"Cursor", "Clear", "Exit"};
constexpr EnumNames kEvent{"CustomEvent", kEventNames};
constexpr std::string_view kActionNames[] = {"Check", "Consume"};
constexpr EnumNames kAction{"SwitchUuidAction", kActionNames};

constexpr auto cursor_members() {
  return std::tuple{Member<Cursor, float>{"x", &Cursor::x}, Member<Cursor, float>{"y", &Cursor::y},
                    Member<Cursor, uint32_t>{"argb", &Cursor::argb}, Member<Cursor, int32_t>{"btns", &Cursor::btns},
                    Member<Cursor, std::string>{"text", &Cursor::text}};
}

void write_cursor(json::Writer& w, const Cursor& c) {
  // The record repeats the event's name as its first entry.
  w.begin_object();
  w.key("t");
  w.string("Cursor");
  write_members(w, c, cursor_members());
  w.end_object();
}

R<std::pair<std::string, std::string>> read_text_pair(const Content& c) {
  VELMORA_TRY(const Value* v, require_content(c));
  VELMORA_TRY(auto items, read_tuple(*v, 2, "a tuple of size 2", c.ctx));
  VELMORA_TRY(std::string first, read_string(items[0]));
  VELMORA_TRY(std::string second, read_string(items[1]));
  return std::pair{std::move(first), std::move(second)};
}

void write_text_pair(json::Writer& w, const std::string& first, const std::string& second) {
  w.key("c");
  w.begin_array();
  w.string(first);
  w.string(second);
  w.end_array();
}

}  // namespace

void write_custom_event(json::Writer& w, const CustomEvent& event) {
  write_adjacent(w, kEventNames[event.index()], [&](json::Writer& out) {
    if (const auto* cursor = std::get_if<Cursor>(&event)) {
      out.key("c");
      write_cursor(out, *cursor);
    }
  });
}

R<CustomEvent> read_custom_event(const Value& v, Ctx ctx) {
  return read_adjacent<CustomEvent>(v, kEvent, ctx, [](size_t index, const Content& c) -> R<CustomEvent> {
    if (index != 0) {
      VELMORA_TRY_VOID(require_unit(c, kEvent, index));
      if (index == 1) return CustomEvent(custom_event::Clear{});
      return CustomEvent(custom_event::Exit{});
    }
    VELMORA_TRY(const Value* content, require_content(c));
    VELMORA_TRY(Cursor cursor,
                read_record(*content, "struct Cursor", cursor_members(), c.ctx, "struct Cursor with 5 elements"));
    return CustomEvent(std::move(cursor));
  });
}

void write_content(json::Writer& w, const data::Whiteboard& m) {
  w.key("c");
  w.begin_array();
  w.string(m.text);
  write_custom_event(w, m.event);
  w.end_array();
}

R<Data> read_whiteboard(const Content& c) {
  VELMORA_TRY(const Value* v, require_content(c));
  VELMORA_TRY(auto items, read_tuple(*v, 2, "a tuple of size 2", c.ctx));
  VELMORA_TRY(std::string text, read_string(items[0]));
  VELMORA_TRY(CustomEvent event, read_custom_event(items[1], c.ctx));
  return Data(data::Whiteboard{std::move(text), std::move(event)});
}

void write_content(json::Writer& w, const data::SwitchSidesUuid& m) {
  w.key("c");
  w.begin_array();
  w.string(m.uuid);
  w.string(m.peer_id);
  w.string(kActionNames[static_cast<size_t>(m.action)]);
  if (m.answer) {
    w.boolean(*m.answer);
  } else {
    w.null();
  }
  w.end_array();
}

R<Data> read_switch_sides_uuid(const Content& c) {
  VELMORA_TRY(const Value* v, require_content(c));
  if (v->kind != Kind::Array) return velmora::err(json::invalid_type(*v, "tuple variant Data::SwitchSidesUuid"));
  VELMORA_TRY(auto items, read_tuple(*v, 4, "tuple variant Data::SwitchSidesUuid with 4 elements", c.ctx));
  VELMORA_TRY(std::string uuid, read_string(items[0]));
  VELMORA_TRY(std::string peer_id, read_string(items[1]));
  VELMORA_TRY(SwitchUuidAction action,
              read_external<SwitchUuidAction>(
                  items[2], kAction, c.ctx, [](size_t) { return false; },
                  [](size_t index, const Value*) -> R<SwitchUuidAction> {
                    return static_cast<SwitchUuidAction>(index);
                  }));
  VELMORA_TRY(auto answer, read_optional<bool>(items[3], read_bool));
  return Data(data::SwitchSidesUuid{std::move(uuid), std::move(peer_id), action, answer});
}

void write_content(json::Writer& w, const data::FileTransferLog& m) { write_text_pair(w, m.first, m.second); }
void write_content(json::Writer& w, const data::WaylandScreencastRestoreToken& m) {
  write_text_pair(w, m.first, m.second);
}

R<Data> read_file_transfer_log(const Content& c) {
  VELMORA_TRY(auto pair, read_text_pair(c));
  return Data(data::FileTransferLog{std::move(pair.first), std::move(pair.second)});
}

R<Data> read_wayland_screencast_restore_token(const Content& c) {
  VELMORA_TRY(auto pair, read_text_pair(c));
  return Data(data::WaylandScreencastRestoreToken{std::move(pair.first), std::move(pair.second)});
}

}  // namespace service::ipc::detail

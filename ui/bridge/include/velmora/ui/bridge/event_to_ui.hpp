#pragma once
// One item of a session stream, and the cursor shape of session_get_cursor_shape.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velmora::ui::bridge {

struct CursorShape {
  int64_t hotx = 0;
  int64_t hoty = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> colors;  // RGBA, 4 bytes per pixel, rows top to bottom
  friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

struct EventToUI {
  // A JSON object describing one session event (its "name" names it), or the bare text "close".
  struct Event {
    std::string text;
    friend bool operator==(const Event&, const Event&) = default;
  };
  // A new RGBA frame of a display is ready.
  struct Rgba {
    int32_t display = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
  };
  // The display is rendered through a texture (GPU or pixel buffer).
  struct Texture {
    int32_t display = 0;
    bool gpu_texture = false;
    friend bool operator==(const Texture&, const Texture&) = default;
  };
  struct Cursor {
    std::string id;
    int64_t hotx = 0;
    int64_t hoty = 0;
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> colors;  // RGBA, 4 bytes per pixel
    friend bool operator==(const Cursor&, const Cursor&) = default;
  };

  std::variant<Event, Rgba, Texture, Cursor> item;

  friend bool operator==(const EventToUI&, const EventToUI&) = default;
};

}  // namespace velmora::ui::bridge

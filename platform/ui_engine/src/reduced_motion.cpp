/*
 * Tells whether the desktop has turned animations off, by finding the XSETTINGS manager of an X11
 * session and parsing the settings list it publishes. system_reduces_motion() fetches the property
 * from the manager's window and hands its bytes to xsettings_enable_animations(), which walks the
 * records through a bounds-checked cursor until the count is used up. A list that breaks off or
 * holds an unknown record type gives no answer at all, and no answer counts as "motion is fine".
 */
#include "velmora/platform/ui_engine/reduced_motion.hpp"

#include <QGuiApplication>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace velmora::platform::ui_engine {
namespace {

constexpr std::string_view kAnimationsSetting = "Gtk/EnableAnimations";

// Reads the list's numbers in its own byte order, never past its end.
class SettingsReader {
 public:
  // Keeps a view, not a copy, so the bytes must outlive the reader and any text it returns.
  explicit SettingsReader(std::string_view bytes) : bytes_(bytes) {}

  bool big_endian = false;

  // Builds the number from its most significant byte down. The bytes 01 02 read with width 2 give
  // 258 in big-endian order and 513 in little-endian order. Widths above 4 would push the high
  // bytes out of the result.
  std::optional<std::uint32_t> card(std::size_t width) {
    // Since at_ never passes the size, this subtraction cannot wrap, whereas at_ + width could.
    if (width > bytes_.size() - at_) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const auto byte = static_cast<std::uint8_t>(bytes_[at_ + (big_endian ? i : width - 1 - i)]);
      value = (value << 8) | byte;
    }
    at_ += width;
    return value;
  }
  // `length` bytes and the padding that brings them to a multiple of four.
  std::optional<std::string_view> padded(std::uint32_t length) {
    // Computed in 64 bits, because a length near the 32-bit maximum would wrap when 3 is added. A
    // length of 5 gives 8.
    const std::uint64_t whole = (std::uint64_t{length} + 3) / 4 * 4;
    if (whole > bytes_.size() - at_) return std::nullopt;
    const std::string_view text = bytes_.substr(at_, length);
    at_ += static_cast<std::size_t>(whole);
    return text;
  }
  bool skip(std::size_t count) {
    if (count > bytes_.size() - at_) return false;
    at_ += count;
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// xcb allocates replies with malloc and leaves them to the caller, so they need free and not
// delete.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Waits for the server's answer. The 0 asks it to create a name it does not know yet, so
// XCB_ATOM_NONE here means that the request failed.
xcb_atom_t atom(xcb_connection_t* connection, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

std::optional<bool> xsettings_enable_animations(std::string_view property) {
  SettingsReader in(property);
  const auto order = in.card(1);
  if (!order || (*order != 0 && *order != 1)) return std::nullopt;
  // Has to be set before the first number wider than one byte is read.
  in.big_endian = *order == 1;
  if (!in.skip(3) || !in.card(4)) return std::nullopt;  // unused bytes, the manager's serial
  const auto count = in.card(4);
  if (!count) return std::nullopt;
  enum class Found { none, on, off } found = Found::none;
  // The count needs no check of its own: one that is too large runs into a failed read, which
  // discards a setting found earlier too.
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto type = in.card(1);
    if (!type || !in.skip(1)) return std::nullopt;
    const auto name_length = in.card(2);
    if (!name_length) return std::nullopt;
    const auto name = in.padded(*name_length);
    if (!name || !in.card(4)) return std::nullopt;  // the setting's last-change serial
    std::optional<std::uint32_t> integer;
    switch (*type) {
      case 0:  // integer
        integer = in.card(4);
        if (!integer) return std::nullopt;
        break;
      case 1: {  // string
        const auto length = in.card(4);
        if (!length || !in.padded(*length)) return std::nullopt;
        break;
      }
      case 2:  // colour: four 16-bit channels
        if (!in.skip(8)) return std::nullopt;
        break;
      // The size of an unknown value is not known, so the next record cannot be located.
      default:
        return std::nullopt;
    }
    // The last record of this name decides, and one that is not an integer clears an earlier
    // answer.
    if (*name == kAnimationsSetting) found = !integer ? Found::none : *integer != 0 ? Found::on : Found::off;
  }
  if (found == Found::none) return std::nullopt;
  return found == Found::on;
}

bool system_reduces_motion() {
  // Without an X11 session Qt returns null here, and the answer is false.
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) return false;
  // The first screen's manager: the app's windows open on the first screen.
  const xcb_atom_t selection = atom(connection, "_XSETTINGS_S0");
  const xcb_atom_t settings = atom(connection, "_XSETTINGS_SETTINGS");
  if (selection == XCB_ATOM_NONE || settings == XCB_ATOM_NONE) return false;
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
  if (!owner || owner->owner == XCB_NONE) return false;
  // A settings list is a few kilobytes; a megabyte is more than any manager writes.
  Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, owner->owner, settings, settings, 0, 1 << 18), nullptr));
  // The request counts in four-byte units, so 1 << 18 covers 1,048,576 bytes. A property that does
  // not exist comes back with format 0 and stops here as well.
  if (!property || property->format != 8) return false;
  const int length = xcb_get_property_value_length(property.get());
  const std::string_view bytes(static_cast<const char*>(xcb_get_property_value(property.get())),
                               static_cast<std::size_t>(length > 0 ? length : 0));
  const std::optional<bool> animations = xsettings_enable_animations(bytes);
  return animations.has_value() && !*animations;
}

}  // namespace velmora::platform::ui_engine

#pragma once
// The payload records and nested enumerations that travel inside `Data` messages. The codec gives them no meaning
// of its own: it carries every field unchanged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/config/config.hpp"
#include "service/config/config2.hpp"
#include "velmora/base/bytes.hpp"

namespace service::ipc {

using TextMap = std::map<std::string, std::string>;

// ---- file-system jobs (`FS`) ----------------------------------------------------------------------------------

namespace fs {
struct ReadEmptyDirs {
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadEmptyDirs&) const = default;
};
struct ReadDir {
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadDir&) const = default;
};
struct RemoveDir {
  std::string path;
  int32_t id = 0;
  bool recursive = false;
  bool operator==(const RemoveDir&) const = default;
};
struct RemoveFile {
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  bool operator==(const RemoveFile&) const = default;
};
struct CreateDir {
  std::string path;
  int32_t id = 0;
  bool operator==(const CreateDir&) const = default;
};
struct FileEntry {
  std::string name;
  uint64_t size = 0;
  bool operator==(const FileEntry&) const = default;
};
struct NewWrite {
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  std::vector<FileEntry> files;
  bool overwrite_detection = false;
  uint64_t total_size = 0;
  int32_t conn_id = 0;
  bool operator==(const NewWrite&) const = default;
};
struct CancelWrite {
  int32_t id = 0;
  bool operator==(const CancelWrite&) const = default;
};
struct WriteBlock {
  int32_t id = 0;
  int32_t file_num = 0;
  velmora::Bytes data;
  bool compressed = false;
  bool operator==(const WriteBlock&) const = default;
};
struct WriteDone {
  int32_t id = 0;
  int32_t file_num = 0;
  bool operator==(const WriteDone&) const = default;
};
struct WriteError {
  int32_t id = 0;
  int32_t file_num = 0;
  std::string err;
  bool operator==(const WriteError&) const = default;
};
struct WriteOffset {
  int32_t id = 0;
  int32_t file_num = 0;
  uint32_t offset_blk = 0;
  bool operator==(const WriteOffset&) const = default;
};
struct CheckDigest {
  int32_t id = 0;
  int32_t file_num = 0;
  uint64_t file_size = 0;
  uint64_t last_modified = 0;
  bool is_upload = false;
  bool is_resume = false;
  bool operator==(const CheckDigest&) const = default;
};
struct SendConfirm {
  velmora::Bytes bytes;  // opaque
  bool operator==(const SendConfirm&) const = default;
};
struct Rename {
  int32_t id = 0;
  std::string path;
  std::string new_name;
  bool operator==(const Rename&) const = default;
};
struct ReadFile {
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  bool overwrite_detection = false;
  bool operator==(const ReadFile&) const = default;
};
struct CancelRead {
  int32_t id = 0;
  int32_t conn_id = 0;
  bool operator==(const CancelRead&) const = default;
};
struct SendConfirmForRead {
  int32_t id = 0;
  int32_t file_num = 0;
  bool skip = false;
  uint32_t offset_blk = 0;
  int32_t conn_id = 0;
  bool operator==(const SendConfirmForRead&) const = default;
};
struct ReadAllFiles {
  std::string path;
  int32_t id = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  bool operator==(const ReadAllFiles&) const = default;
};
}  // namespace fs

using FS = std::variant<fs::ReadEmptyDirs, fs::ReadDir, fs::RemoveDir, fs::RemoveFile, fs::CreateDir, fs::NewWrite,
                        fs::CancelWrite, fs::WriteBlock, fs::WriteDone, fs::WriteError, fs::WriteOffset,
                        fs::CheckDigest, fs::SendConfirm, fs::Rename, fs::ReadFile, fs::CancelRead,
                        fs::SendConfirmForRead, fs::ReadAllFiles>;

// Outcome of a read job: the opaque bytes, or the failure text.
struct JobResult {
  bool ok = true;
  velmora::Bytes bytes;  // when ok
  std::string error;     // when not ok
  static JobResult success(velmora::Bytes b) { return JobResult{true, std::move(b), {}}; }
  static JobResult failure(std::string e) { return JobResult{false, {}, std::move(e)}; }
  bool operator==(const JobResult&) const = default;
};

// ---- proxy settings, side switch, whiteboard --------------------------------------------------------------------

// The proxy settings of the `Socks` and `SocksWs` messages and of the second configuration record: the
// configuration store's own record, so a proxy setting passes between the store and a message unchanged.
using Socks5Server = config::Socks5Server;

enum class SwitchUuidAction { Check, Consume };

struct Cursor {
  float x = 0;
  float y = 0;
  uint32_t argb = 0;
  int32_t btns = 0;
  std::string text;
  bool operator==(const Cursor&) const = default;
};

namespace custom_event {
struct Clear {
  bool operator==(const Clear&) const = default;
};
struct Exit {
  bool operator==(const Exit&) const = default;
};
}  // namespace custom_event

using CustomEvent = std::variant<Cursor, custom_event::Clear, custom_event::Exit>;

// ---- input, control and portable-service enumerations -----------------------------------------------------------

enum class MouseButton { Left, Middle, Right, Back, Forward, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };

// Indices 0-79 are named keys; Layout carries one character, Raw a key code.
enum class KeyboardKeyName : uint8_t {
  Alt, Backspace, CapsLock, Command, Control, Delete, DownArrow, End, Escape, F1, F10, F11, F12, F2, F3, F4, F5, F6,
  F7, F8, F9, Home, LeftArrow, Meta, Option, PageDown, PageUp, Return, RightArrow, Shift, Space, Super, Tab, UpArrow,
  Windows, Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9, Cancel, Clear,
  Pause, Kana, Hangul, Junja, Final, Hanja, Kanji, Convert, Select, Print, Execute, Snapshot, Insert, Help, Sleep,
  Separator, VolumeUp, VolumeDown, Mute, Scroll, NumLock, RWin, Apps, Multiply, Add, Subtract, Decimal, Divide,
  Equals, NumpadEnter, RightShift, RightControl, RightAlt, Layout, Raw,
};

// The variant name of a key ("Alt", ..., "Layout", "Raw").
std::string_view keyboard_key_name(KeyboardKeyName name);

struct KeyboardKey {
  KeyboardKeyName name = KeyboardKeyName::Alt;
  char32_t character = 0;  // Layout only
  uint16_t raw = 0;        // Raw only
  static KeyboardKey named(KeyboardKeyName n) { return KeyboardKey{n, 0, 0}; }
  static KeyboardKey layout(char32_t c) { return KeyboardKey{KeyboardKeyName::Layout, c, 0}; }
  static KeyboardKey raw_code(uint16_t code) { return KeyboardKey{KeyboardKeyName::Raw, 0, code}; }
  bool operator==(const KeyboardKey&) const = default;
};

namespace mouse {
struct MoveTo {
  int32_t x = 0, y = 0;
  bool operator==(const MoveTo&) const = default;
};
struct MoveRelative {
  int32_t x = 0, y = 0;
  bool operator==(const MoveRelative&) const = default;
};
struct Down {
  MouseButton button = MouseButton::Left;
  bool operator==(const Down&) const = default;
};
struct Up {
  MouseButton button = MouseButton::Left;
  bool operator==(const Up&) const = default;
};
struct Click {
  MouseButton button = MouseButton::Left;
  bool operator==(const Click&) const = default;
};
struct ScrollX {
  int32_t amount = 0;
  bool operator==(const ScrollX&) const = default;
};
struct ScrollY {
  int32_t amount = 0;
  bool operator==(const ScrollY&) const = default;
};
struct Refresh {
  bool operator==(const Refresh&) const = default;
};
}  // namespace mouse

using DataMouse = std::variant<mouse::MoveTo, mouse::MoveRelative, mouse::Down, mouse::Up, mouse::Click,
                               mouse::ScrollX, mouse::ScrollY, mouse::Refresh>;

namespace keyboard {
struct Sequence {
  std::string text;
  bool operator==(const Sequence&) const = default;
};
struct KeyDown {
  KeyboardKey key;
  bool operator==(const KeyDown&) const = default;
};
struct KeyUp {
  KeyboardKey key;
  bool operator==(const KeyUp&) const = default;
};
struct KeyClick {
  KeyboardKey key;
  bool operator==(const KeyClick&) const = default;
};
struct GetKeyState {
  KeyboardKey key;
  bool operator==(const GetKeyState&) const = default;
};
}  // namespace keyboard

using DataKeyboard =
    std::variant<keyboard::Sequence, keyboard::KeyDown, keyboard::KeyUp, keyboard::KeyClick, keyboard::GetKeyState>;

namespace keyboard_response {
struct GetKeyState {
  bool pressed = false;
  bool operator==(const GetKeyState&) const = default;
};
}  // namespace keyboard_response

using DataKeyboardResponse = std::variant<keyboard_response::GetKeyState>;

namespace control {
struct Resolution {
  int32_t minx = 0, maxx = 0, miny = 0, maxy = 0;
  bool operator==(const Resolution&) const = default;
};
}  // namespace control

using DataControl = std::variant<control::Resolution>;

namespace portable {
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Pong {
  bool operator==(const Pong&) const = default;
};
struct AuthToken {
  std::string token;
  bool operator==(const AuthToken&) const = default;
};
struct AuthResult {
  bool ok = false;
  bool operator==(const AuthResult&) const = default;
};
struct ConnCount {
  std::optional<uint64_t> count;
  bool operator==(const ConnCount&) const = default;
};
struct Mouse {
  velmora::Bytes first;
  int32_t second = 0;
  std::string third;
  uint32_t fourth = 0;
  bool fifth = false;
  bool sixth = false;
  bool operator==(const Mouse&) const = default;
};
struct Pointer {
  velmora::Bytes first;
  int32_t second = 0;
  bool operator==(const Pointer&) const = default;
};
struct Key {
  velmora::Bytes bytes;
  bool operator==(const Key&) const = default;
};
struct RequestStart {
  bool operator==(const RequestStart&) const = default;
};
struct WillClose {
  bool operator==(const WillClose&) const = default;
};
struct CmShowElevation {
  bool show = false;
  bool operator==(const CmShowElevation&) const = default;
};
}  // namespace portable

using DataPortableService =
    std::variant<portable::Ping, portable::Pong, portable::AuthToken, portable::AuthResult, portable::ConnCount,
                 portable::Mouse, portable::Pointer, portable::Key, portable::RequestStart, portable::WillClose,
                 portable::CmShowElevation>;

enum class PrivacyModeState { OffSucceeded, OffByPeer, OffUnknown };

// ---- configuration sync -----------------------------------------------------------------------------------------

// The payload of `SyncConfig`: the configuration store's two whole records, as `Config::get` and `Config2::get`
// give them and `Config::set` and `Config2::set` take them. The JSON form is the store's members under their
// own names, so the message carries the records themselves rather than a copy of their layout.
struct SyncConfigPair {
  config::Config config;
  config::Config2 config2;
  bool operator==(const SyncConfigPair&) const = default;
};

}  // namespace service::ipc

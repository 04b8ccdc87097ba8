#pragma once
// `Data`, the one message enumeration of the local IPC, and its JSON envelope {"t": variant, "c": payload}.
//
// A question carries its variant with an empty payload (`null`), the answer the same variant with the value.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/ipc/json.hpp"
#include "service/ipc/payloads.hpp"
#include "velmora/base/result.hpp"

namespace service::ipc {

namespace data {
struct Login {
  int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;
  bool operator==(const Login&) const = default;
};
struct ChatMessage {
  std::string text;
  bool operator==(const ChatMessage&) const = default;
};
struct SwitchPermission {
  std::string name;
  bool enabled = false;
  bool operator==(const SwitchPermission&) const = default;
};
#define VELMORA_IPC_VALUE(Name, Type)                \
  struct Name {                                      \
    Type value{};                                    \
    bool operator==(const Name&) const = default;    \
  }
#define VELMORA_IPC_UNIT(Name)                       \
  struct Name {                                      \
    bool operator==(const Name&) const = default;    \
  }
VELMORA_IPC_VALUE(SystemInfo, std::optional<std::string>);
VELMORA_IPC_VALUE(ClickTime, int64_t);
VELMORA_IPC_VALUE(MouseMoveTime, int64_t);
VELMORA_IPC_UNIT(Authorize);
VELMORA_IPC_UNIT(Close);
VELMORA_IPC_VALUE(UserSid, std::optional<uint32_t>);
using OnlineStatusValue = std::pair<int64_t, bool>;
VELMORA_IPC_VALUE(OnlineStatus, std::optional<OnlineStatusValue>);
struct Config {  // a question when `value` is empty, an answer or a write when it is set
  std::string name;
  std::optional<std::string> value;
  bool operator==(const Config&) const = default;
};
VELMORA_IPC_VALUE(Options, std::optional<TextMap>);
VELMORA_IPC_VALUE(NatType, std::optional<int32_t>);
using KeyPairValue = std::pair<velmora::Bytes, velmora::Bytes>;
VELMORA_IPC_VALUE(ConfirmedKey, std::optional<KeyPairValue>);
VELMORA_IPC_VALUE(RawMessage, velmora::Bytes);
VELMORA_IPC_VALUE(Socks, std::optional<Socks5Server>);
VELMORA_IPC_VALUE(FS, service::ipc::FS);
VELMORA_IPC_UNIT(Test);
VELMORA_IPC_VALUE(SyncConfig, std::optional<SyncConfigPair>);
VELMORA_IPC_VALUE(ClipboardFileEnabled, bool);
struct PrivacyModeState {
  int32_t code = 0;
  service::ipc::PrivacyModeState state = service::ipc::PrivacyModeState::OffSucceeded;
  std::string text;
  bool operator==(const PrivacyModeState&) const = default;
};
VELMORA_IPC_UNIT(TestRendezvousServer);
VELMORA_IPC_UNIT(Deployed);
VELMORA_IPC_VALUE(Keyboard, DataKeyboard);
VELMORA_IPC_VALUE(KeyboardResponse, DataKeyboardResponse);
VELMORA_IPC_VALUE(Mouse, DataMouse);
VELMORA_IPC_VALUE(Control, DataControl);
VELMORA_IPC_VALUE(Theme, std::string);
VELMORA_IPC_VALUE(Language, std::string);
VELMORA_IPC_UNIT(Empty);
VELMORA_IPC_UNIT(Disconnected);
VELMORA_IPC_VALUE(DataPortableService, service::ipc::DataPortableService);
VELMORA_IPC_VALUE(SwitchSidesRequest, std::string);
struct SwitchSidesUuid {
  std::string uuid;
  std::string peer_id;
  SwitchUuidAction action = SwitchUuidAction::Check;
  std::optional<bool> answer;  // absent in a question
  bool operator==(const SwitchSidesUuid&) const = default;
};
VELMORA_IPC_UNIT(SwitchSidesBack);
VELMORA_IPC_VALUE(UrlLink, std::string);
VELMORA_IPC_UNIT(VoiceCallIncoming);
VELMORA_IPC_UNIT(StartVoiceCall);
VELMORA_IPC_VALUE(VoiceCallResponse, bool);
VELMORA_IPC_VALUE(CloseVoiceCall, std::string);
struct FileTransferLog {
  std::string first;
  std::string second;
  bool operator==(const FileTransferLog&) const = default;
};
VELMORA_IPC_VALUE(CmErr, std::string);
struct ReadJobInitResult {
  int32_t id = 0;
  int32_t file_num = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  JobResult result;
  bool operator==(const ReadJobInitResult&) const = default;
};
// `data` has no JSON form: the writer leaves it out and the reader leaves it empty.
struct FileBlockFromCM {
  int32_t id = 0;
  int32_t file_num = 0;
  velmora::Bytes data;
  bool compressed = false;
  int32_t conn_id = 0;
  bool operator==(const FileBlockFromCM&) const = default;
};
struct FileReadDone {
  int32_t id = 0;
  int32_t file_num = 0;
  int32_t conn_id = 0;
  bool operator==(const FileReadDone&) const = default;
};
struct FileReadError {
  int32_t id = 0;
  int32_t file_num = 0;
  std::string err;
  int32_t conn_id = 0;
  bool operator==(const FileReadError&) const = default;
};
struct FileDigestFromCM {
  int32_t id = 0;
  int32_t file_num = 0;
  uint64_t last_modified = 0;
  uint64_t file_size = 0;
  bool is_resume = false;
  int32_t conn_id = 0;
  bool operator==(const FileDigestFromCM&) const = default;
};
struct AllFilesResult {
  int32_t id = 0;
  int32_t conn_id = 0;
  std::string path;
  JobResult result;
  bool operator==(const AllFilesResult&) const = default;
};
VELMORA_IPC_UNIT(CheckHwcodec);
VELMORA_IPC_VALUE(VideoConnCount, std::optional<uint64_t>);
struct WaylandScreencastRestoreToken {
  std::string first;
  std::string second;
  bool operator==(const WaylandScreencastRestoreToken&) const = default;
};
VELMORA_IPC_VALUE(HwCodecConfig, std::optional<std::string>);
VELMORA_IPC_VALUE(RemoveTrustedDevices, std::vector<velmora::Bytes>);
VELMORA_IPC_UNIT(ClearTrustedDevices);
using TextPair = std::pair<std::string, std::string>;
VELMORA_IPC_VALUE(InstallOption, std::optional<TextPair>);
VELMORA_IPC_VALUE(ControllingSessionCount, uint64_t);
using SocksWsValue = std::pair<std::optional<Socks5Server>, std::string>;
VELMORA_IPC_VALUE(SocksWs, std::optional<SocksWsValue>);
VELMORA_IPC_VALUE(HasNoActiveConns, std::optional<bool>);
struct Whiteboard {
  std::string text;
  CustomEvent event;
  bool operator==(const Whiteboard&) const = default;
};
VELMORA_IPC_VALUE(ControlPermissionsRemoteModify, std::optional<bool>);
#undef VELMORA_IPC_VALUE
#undef VELMORA_IPC_UNIT
}  // namespace data

// The 60 variants in declaration order; the index of an alternative is the variant's position.
using Data = std::variant<
    data::Login, data::ChatMessage, data::SwitchPermission, data::SystemInfo, data::ClickTime, data::MouseMoveTime,
    data::Authorize, data::Close, data::UserSid, data::OnlineStatus, data::Config, data::Options, data::NatType,
    data::ConfirmedKey, data::RawMessage, data::Socks, data::FS, data::Test, data::SyncConfig,
    data::ClipboardFileEnabled, data::PrivacyModeState, data::TestRendezvousServer, data::Deployed, data::Keyboard,
    data::KeyboardResponse, data::Mouse, data::Control, data::Theme, data::Language, data::Empty, data::Disconnected,
    data::DataPortableService, data::SwitchSidesRequest, data::SwitchSidesUuid, data::SwitchSidesBack, data::UrlLink,
    data::VoiceCallIncoming, data::StartVoiceCall, data::VoiceCallResponse, data::CloseVoiceCall,
    data::FileTransferLog, data::CmErr, data::ReadJobInitResult, data::FileBlockFromCM, data::FileReadDone,
    data::FileReadError, data::FileDigestFromCM, data::AllFilesResult, data::CheckHwcodec, data::VideoConnCount,
    data::WaylandScreencastRestoreToken, data::HwCodecConfig, data::RemoveTrustedDevices, data::ClearTrustedDevices,
    data::InstallOption, data::ControllingSessionCount, data::SocksWs, data::HasNoActiveConns, data::Whiteboard,
    data::ControlPermissionsRemoteModify>;

inline constexpr size_t kDataVariants = std::variant_size_v<Data>;
static_assert(kDataVariants == 60);

// The variant names, which are also the JSON tags, by position.
extern const std::array<std::string_view, kDataVariants> kDataVariantNames;

inline std::string_view variant_name(const Data& message) { return kDataVariantNames[message.index()]; }

// The compact JSON text of a message; never fails.
std::string write_data(const Data& message);

// Reads one message from a frame: the bytes must be UTF-8 holding exactly one JSON value of `Data`'s form.
velmora::Result<Data, json::Error> read_data(std::string_view text);

}  // namespace service::ipc

// The `Data` envelope: {"t": variant name, "c": payload}, "c" absent for variants without payload.
#include <type_traits>

#include "codecs.hpp"
#include "velmora/base/utf8.hpp"

namespace service::ipc {

const std::array<std::string_view, kDataVariants> kDataVariantNames = {
    "Login", "ChatMessage", "SwitchPermission", "SystemInfo", "ClickTime", "MouseMoveTime", "Authorize", "Close",
    "UserSid", "OnlineStatus", "Config", "Options", "NatType", "ConfirmedKey", "RawMessage", "Socks", "FS", "Test",
    "SyncConfig", "ClipboardFileEnabled", "PrivacyModeState", "TestRendezvousServer", "Deployed", "Keyboard",
    "KeyboardResponse", "Mouse", "Control", "Theme", "Language", "Empty", "Disconnected", "DataPortableService",
    "SwitchSidesRequest", "SwitchSidesUuid", "SwitchSidesBack", "UrlLink", "VoiceCallIncoming", "StartVoiceCall",
    "VoiceCallResponse", "CloseVoiceCall", "FileTransferLog", "CmErr", "ReadJobInitResult", "FileBlockFromCM",
    "FileReadDone", "FileReadError", "FileDigestFromCM", "AllFilesResult", "CheckHwcodec", "VideoConnCount",
    "WaylandScreencastRestoreToken", "HwCodecConfig", "RemoveTrustedDevices", "ClearTrustedDevices",
    "InstallOption", "ControllingSessionCount", "SocksWs", "HasNoActiveConns", "Whiteboard",
    "ControlPermissionsRemoteModify"};

namespace detail {
namespace {

// Variants without payload are the empty records.
template <class T>
constexpr bool is_unit_variant = std::is_empty_v<T>;

template <size_t I>
R<Data> read_unit(const Content& c) {
  static const EnumNames names{"Data", kDataVariantNames};
  VELMORA_TRY_VOID(require_unit(c, names, I));
  return Data(std::in_place_index<I>);
}

using Reader = R<Data> (*)(const Content&);

template <size_t I>
constexpr Reader reader_for() {
  using T = std::variant_alternative_t<I, Data>;
  if constexpr (is_unit_variant<T>) {
    return &read_unit<I>;
  } else if constexpr (std::is_same_v<T, data::Login>) { return &read_login;
  } else if constexpr (std::is_same_v<T, data::ChatMessage>) { return &read_chat_message;
  } else if constexpr (std::is_same_v<T, data::SwitchPermission>) { return &read_switch_permission;
  } else if constexpr (std::is_same_v<T, data::SystemInfo>) { return &read_system_info;
  } else if constexpr (std::is_same_v<T, data::ClickTime>) { return &read_click_time;
  } else if constexpr (std::is_same_v<T, data::MouseMoveTime>) { return &read_mouse_move_time;
  } else if constexpr (std::is_same_v<T, data::UserSid>) { return &read_user_sid;
  } else if constexpr (std::is_same_v<T, data::OnlineStatus>) { return &read_online_status;
  } else if constexpr (std::is_same_v<T, data::Config>) { return &read_config;
  } else if constexpr (std::is_same_v<T, data::Options>) { return &read_options;
  } else if constexpr (std::is_same_v<T, data::NatType>) { return &read_nat_type;
  } else if constexpr (std::is_same_v<T, data::ConfirmedKey>) { return &read_confirmed_key;
  } else if constexpr (std::is_same_v<T, data::RawMessage>) { return &read_raw_message;
  } else if constexpr (std::is_same_v<T, data::Socks>) { return &read_socks;
  } else if constexpr (std::is_same_v<T, data::FS>) { return &read_fs_message;
  } else if constexpr (std::is_same_v<T, data::SyncConfig>) { return &read_sync_config;
  } else if constexpr (std::is_same_v<T, data::ClipboardFileEnabled>) { return &read_clipboard_file_enabled;
  } else if constexpr (std::is_same_v<T, data::PrivacyModeState>) { return &read_privacy_mode_state;
  } else if constexpr (std::is_same_v<T, data::Keyboard>) { return &read_keyboard;
  } else if constexpr (std::is_same_v<T, data::KeyboardResponse>) { return &read_keyboard_response;
  } else if constexpr (std::is_same_v<T, data::Mouse>) { return &read_mouse;
  } else if constexpr (std::is_same_v<T, data::Control>) { return &read_control;
  } else if constexpr (std::is_same_v<T, data::Theme>) { return &read_theme;
  } else if constexpr (std::is_same_v<T, data::Language>) { return &read_language;
  } else if constexpr (std::is_same_v<T, data::DataPortableService>) { return &read_data_portable_service;
  } else if constexpr (std::is_same_v<T, data::SwitchSidesRequest>) { return &read_switch_sides_request;
  } else if constexpr (std::is_same_v<T, data::SwitchSidesUuid>) { return &read_switch_sides_uuid;
  } else if constexpr (std::is_same_v<T, data::UrlLink>) { return &read_url_link;
  } else if constexpr (std::is_same_v<T, data::VoiceCallResponse>) { return &read_voice_call_response;
  } else if constexpr (std::is_same_v<T, data::CloseVoiceCall>) { return &read_close_voice_call;
  } else if constexpr (std::is_same_v<T, data::FileTransferLog>) { return &read_file_transfer_log;
  } else if constexpr (std::is_same_v<T, data::CmErr>) { return &read_cm_err;
  } else if constexpr (std::is_same_v<T, data::ReadJobInitResult>) { return &read_read_job_init_result;
  } else if constexpr (std::is_same_v<T, data::FileBlockFromCM>) { return &read_file_block_from_cm;
  } else if constexpr (std::is_same_v<T, data::FileReadDone>) { return &read_file_read_done;
  } else if constexpr (std::is_same_v<T, data::FileReadError>) { return &read_file_read_error;
  } else if constexpr (std::is_same_v<T, data::FileDigestFromCM>) { return &read_file_digest_from_cm;
  } else if constexpr (std::is_same_v<T, data::AllFilesResult>) { return &read_all_files_result;
  } else if constexpr (std::is_same_v<T, data::VideoConnCount>) { return &read_video_conn_count;
  } else if constexpr (std::is_same_v<T, data::WaylandScreencastRestoreToken>) {
    return &read_wayland_screencast_restore_token;
  } else if constexpr (std::is_same_v<T, data::HwCodecConfig>) { return &read_hw_codec_config;
  } else if constexpr (std::is_same_v<T, data::RemoveTrustedDevices>) { return &read_remove_trusted_devices;
  } else if constexpr (std::is_same_v<T, data::InstallOption>) { return &read_install_option;
  } else if constexpr (std::is_same_v<T, data::ControllingSessionCount>) { return &read_controlling_session_count;
  } else if constexpr (std::is_same_v<T, data::SocksWs>) { return &read_socks_ws;
  } else if constexpr (std::is_same_v<T, data::HasNoActiveConns>) { return &read_has_no_active_conns;
  } else if constexpr (std::is_same_v<T, data::Whiteboard>) { return &read_whiteboard;
  } else {
    static_assert(std::is_same_v<T, data::ControlPermissionsRemoteModify>);
    return &read_control_permissions_remote_modify;
  }
}

template <size_t... I>
constexpr std::array<Reader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {reader_for<I>()...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<kDataVariants>{});

}  // namespace
}  // namespace detail

std::string write_data(const Data& message) {
  json::Writer w;
  w.out().reserve(64);
  w.begin_object();
  w.key("t");
  w.string(variant_name(message));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (!detail::is_unit_variant<T>) detail::write_content(w, m);
      },
      message);
  w.end_object();
  return w.take();
}

velmora::Result<Data, json::Error> read_data(std::string_view text) {
  if (!velmora::is_valid_utf8(text)) {
    return velmora::err(json::Error{json::ErrorKind::InvalidUtf8, "invalid UTF-8"});
  }
  VELMORA_TRY(json::Value root, json::parse(text));
  static const detail::EnumNames names{"Data", kDataVariantNames};
  return detail::read_adjacent<Data>(root, names, detail::Ctx{}, [](size_t index, const detail::Content& c) {
    return detail::kReaders[index](c);
  });
}

}  // namespace service::ipc

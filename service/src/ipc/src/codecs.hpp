#pragma once
// The payload codecs of every `Data` variant, one group per file, joined by the envelope in data_codec.cpp.
//
// Each `write_content` appends the member "c" and its value to the open envelope object (nothing for a variant
// without payload); each `read_*` reads the content of its variant (`Content::value` null when "c" is absent).

#include "codec_support.hpp"
#include "service/ipc/data.hpp"

namespace service::ipc::detail {

// Nested enumerations and records used by several groups.
void write_fs(json::Writer& w, const FS& job);
R<FS> read_fs(const Value& v, Ctx ctx);
void write_socks5_server(json::Writer& w, const std::optional<Socks5Server>& server);
R<std::optional<Socks5Server>> read_socks5_server(const Value& v, Ctx ctx);
void write_custom_event(json::Writer& w, const CustomEvent& event);
R<CustomEvent> read_custom_event(const Value& v, Ctx ctx);

// fs_codec.cpp: FS and the read-job reports
void write_content(json::Writer& w, const data::FS& m);
void write_content(json::Writer& w, const data::ReadJobInitResult& m);
void write_content(json::Writer& w, const data::FileBlockFromCM& m);
void write_content(json::Writer& w, const data::FileReadDone& m);
void write_content(json::Writer& w, const data::FileReadError& m);
void write_content(json::Writer& w, const data::FileDigestFromCM& m);
void write_content(json::Writer& w, const data::AllFilesResult& m);
R<Data> read_fs_message(const Content& c);
R<Data> read_read_job_init_result(const Content& c);
R<Data> read_file_block_from_cm(const Content& c);
R<Data> read_file_read_done(const Content& c);
R<Data> read_file_read_error(const Content& c);
R<Data> read_file_digest_from_cm(const Content& c);
R<Data> read_all_files_result(const Content& c);

// session_codec.cpp: connection records, proxy settings and single values
void write_content(json::Writer& w, const data::Login& m);
void write_content(json::Writer& w, const data::ChatMessage& m);
void write_content(json::Writer& w, const data::SwitchPermission& m);
void write_content(json::Writer& w, const data::SystemInfo& m);
void write_content(json::Writer& w, const data::ClickTime& m);
void write_content(json::Writer& w, const data::MouseMoveTime& m);
void write_content(json::Writer& w, const data::UserSid& m);
void write_content(json::Writer& w, const data::OnlineStatus& m);
void write_content(json::Writer& w, const data::Config& m);
void write_content(json::Writer& w, const data::Options& m);
void write_content(json::Writer& w, const data::NatType& m);
void write_content(json::Writer& w, const data::ConfirmedKey& m);
void write_content(json::Writer& w, const data::RawMessage& m);
void write_content(json::Writer& w, const data::Socks& m);
void write_content(json::Writer& w, const data::ClipboardFileEnabled& m);
void write_content(json::Writer& w, const data::Theme& m);
void write_content(json::Writer& w, const data::Language& m);
void write_content(json::Writer& w, const data::SwitchSidesRequest& m);
void write_content(json::Writer& w, const data::UrlLink& m);
void write_content(json::Writer& w, const data::VoiceCallResponse& m);
void write_content(json::Writer& w, const data::CloseVoiceCall& m);
void write_content(json::Writer& w, const data::CmErr& m);
void write_content(json::Writer& w, const data::VideoConnCount& m);
void write_content(json::Writer& w, const data::HwCodecConfig& m);
void write_content(json::Writer& w, const data::RemoveTrustedDevices& m);
void write_content(json::Writer& w, const data::InstallOption& m);
void write_content(json::Writer& w, const data::ControllingSessionCount& m);
void write_content(json::Writer& w, const data::SocksWs& m);
void write_content(json::Writer& w, const data::HasNoActiveConns& m);
void write_content(json::Writer& w, const data::ControlPermissionsRemoteModify& m);
R<Data> read_login(const Content& c);
R<Data> read_chat_message(const Content& c);
R<Data> read_switch_permission(const Content& c);
R<Data> read_system_info(const Content& c);
R<Data> read_click_time(const Content& c);
R<Data> read_mouse_move_time(const Content& c);
R<Data> read_user_sid(const Content& c);
R<Data> read_online_status(const Content& c);
R<Data> read_config(const Content& c);
R<Data> read_options(const Content& c);
R<Data> read_nat_type(const Content& c);
R<Data> read_confirmed_key(const Content& c);
R<Data> read_raw_message(const Content& c);
R<Data> read_socks(const Content& c);
R<Data> read_clipboard_file_enabled(const Content& c);
R<Data> read_theme(const Content& c);
R<Data> read_language(const Content& c);
R<Data> read_switch_sides_request(const Content& c);
R<Data> read_url_link(const Content& c);
R<Data> read_voice_call_response(const Content& c);
R<Data> read_close_voice_call(const Content& c);
R<Data> read_cm_err(const Content& c);
R<Data> read_video_conn_count(const Content& c);
R<Data> read_hw_codec_config(const Content& c);
R<Data> read_remove_trusted_devices(const Content& c);
R<Data> read_install_option(const Content& c);
R<Data> read_controlling_session_count(const Content& c);
R<Data> read_socks_ws(const Content& c);
R<Data> read_has_no_active_conns(const Content& c);
R<Data> read_control_permissions_remote_modify(const Content& c);

// input_codec.cpp: input, control, portable-service and privacy-mode payloads
void write_content(json::Writer& w, const data::PrivacyModeState& m);
void write_content(json::Writer& w, const data::Keyboard& m);
void write_content(json::Writer& w, const data::KeyboardResponse& m);
void write_content(json::Writer& w, const data::Mouse& m);
void write_content(json::Writer& w, const data::Control& m);
void write_content(json::Writer& w, const data::DataPortableService& m);
R<Data> read_privacy_mode_state(const Content& c);
R<Data> read_keyboard(const Content& c);
R<Data> read_keyboard_response(const Content& c);
R<Data> read_mouse(const Content& c);
R<Data> read_control(const Content& c);
R<Data> read_data_portable_service(const Content& c);

// custom_event_codec.cpp: whiteboard, side switch and text pairs
void write_content(json::Writer& w, const data::Whiteboard& m);
void write_content(json::Writer& w, const data::SwitchSidesUuid& m);
void write_content(json::Writer& w, const data::FileTransferLog& m);
void write_content(json::Writer& w, const data::WaylandScreencastRestoreToken& m);
R<Data> read_whiteboard(const Content& c);
R<Data> read_switch_sides_uuid(const Content& c);
R<Data> read_file_transfer_log(const Content& c);
R<Data> read_wayland_screencast_restore_token(const Content& c);

// sync_config_codec.cpp
void write_content(json::Writer& w, const data::SyncConfig& m);
R<Data> read_sync_config(const Content& c);

}  // namespace service::ipc::detail

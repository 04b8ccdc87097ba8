/*
 * Answers permission and version queries from the "permissions" object of the shared state, read
 * afresh on each call, so a change there shows at the next query. Requests are only recorded as
 * prompts; the answers still come from the state.
 */
#include "service/display_system/permissions.hpp"

#include <string>

#include "records.hpp"
#include "service/display_system/state.hpp"

namespace service::display_system {

namespace {

const nlohmann::json& granted(const nlohmann::json& state) { return member_object(state, "permissions"); }

class StandInPermissions final : public Permissions {
 public:
  std::optional<int> os_major_version() override {
    auto version = member_integer(granted(*state_store().snapshot()), "os_major");
    if (!version) return std::nullopt;
    return static_cast<int>(*version);
  }
  double appkit_version_number() override {
    // Used when the state names no version; os_major_version has no such default and reports none.
    return member_number(granted(*state_store().snapshot()), "appkit").value_or(2487.0);
  }
  bool screen_capture_preflight() override {
    return member_bool(granted(*state_store().snapshot()), "screen_capture").value_or(false);
  }
  void request_screen_capture_access() override { detail::record_prompt("screen_capture"); }
  bool accessibility_trusted(bool prompt) override {
    const bool trusted = member_bool(granted(*state_store().snapshot()), "accessibility").value_or(false);
    // A prompt is recorded only when access is missing, so asking again once it is granted leaves
    // no trace.
    if (prompt && !trusted) detail::record_prompt("accessibility");
    return trusted;
  }
  int hid_check_listen_access() override {
    auto status = member_integer(granted(*state_store().snapshot()), "input_monitoring");
    // A missing status is reported as unknown rather than denied.
    return status ? static_cast<int>(*status) : kHidAccessUnknown;
  }
  bool hid_request_listen_access() override {
    detail::record_prompt("input_monitoring");
    // The status is read after the prompt is recorded, and anything but granted, unknown included,
    // gives false.
    return hid_check_listen_access() == kHidAccessGranted;
  }
  bool open_url(std::string_view url) override {
    // The address is recorded behind an "open_url:" prefix, which tells it apart from the
    // permission prompts.
    detail::record_prompt("open_url:" + std::string(url));
    return true;
  }
  int audio_authorization_status() override {
    auto status = member_integer(granted(*state_store().snapshot()), "audio");
    return status ? static_cast<int>(*status) : 0;
  }
  bool post_event_preflight() override {
    return member_bool(granted(*state_store().snapshot()), "post_event").value_or(false);
  }
};

}  // namespace

Permissions& permissions() {
  static StandInPermissions* instance = new StandInPermissions();
  return *instance;
}

}  // namespace service::display_system

#include "velmora/ui/common/options.hpp"

#include <QLocale>
#include <QString>
#include <nlohmann/json.hpp>

namespace velmora::ui::common {

namespace {

// Keys whose unset value reads as off.
bool defaults_off(std::string_view key) {
  return key.starts_with("allow-") || key == "stop-service" || key == "direct-server" || key == "force-always-relay";
}

CoreCallError not_bound() { return CoreCallError{"NOT_BOUND", "the window has not bound the native core", {}}; }

CoreCallError host_failure(const std::string& method, const runtime::Reply& reply) {
  return CoreCallError{kHostCallFailed, method + " answered " + reply.debug_string(), {}};
}

}  // namespace

bool option2bool(std::string_view key, std::string_view value) {
  if (key.starts_with("enable-")) return value != "N";
  if (defaults_off(key)) return value == "Y";
  return value != "N";
}

std::string bool2option(std::string_view key, bool on, std::string_view default_option_yes,
                        std::string_view default_option_no) {
  // These three are stored explicitly even in an ordinary build.
  const bool explicit_enable = key == "enable-udp-punch" || key == "enable-ipv6-punch" || key == "enable-webrtc";
  if (key.starts_with("enable-") && !explicit_enable) return on ? std::string(default_option_yes) : "N";
  if (defaults_off(key)) return on ? "Y" : std::string(default_option_no);
  return on ? "Y" : "N";
}

// Estonian has the ISO 639-1 code "et"; "kz" and "vn" are kept as the core's tables name them.
const std::array<std::string_view, 43> supportedLocales = {
    "en-US", "zh-CN", "zh-TW", "zh-SG", "fr", "de", "it", "ja", "cs", "pl", "ko", "hu", "pt", "ru", "sk",
    "id",    "da",    "eo",    "tr",    "kz", "es", "nl", "nb", "et", "eu", "bg", "be", "vn", "uk", "fa",
    "ca",    "el",    "sv",    "sq",    "sr", "th", "sl", "ro", "lt", "lv", "ar", "he", "hr",
};

std::string decode_http_response(std::string_view body) {
  // Qt replaces every malformed sequence with U+FFFD and never fails.
  return QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())).toStdString();
}

std::vector<std::string> parse_printer_names(std::string_view names, std::string_view app_name,
                                             const std::function<void(const std::string&)>& log) {
  std::vector<std::string> printers;
  if (names.empty()) return printers;
  nlohmann::json parsed = nlohmann::json::parse(names, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    if (log) log("failed to parse printer names, err: " + std::string(parsed.is_discarded() ? "not JSON" : "not a list"));
    return {};
  }
  const std::string own_printer = std::string(app_name) + " Printer";
  for (const auto& element : parsed) {
    std::string name = element.is_string() ? element.get<std::string>() : element.dump();
    if (name != own_printer) printers.push_back(std::move(name));
  }
  return printers;
}

CommonHelpers::CommonHelpers(std::function<bridge::ParlaneImpl*()> impl,
                             std::shared_ptr<runtime::MethodChannel> host_channel,
                             std::function<void()> focus_window, std::function<void(const std::string&)> log)
    : impl_(std::move(impl)),
      host_channel_(std::move(host_channel)),
      focus_window_(std::move(focus_window)),
      log_(std::move(log)),
      locale_name_(QLocale::system().name().toStdString()) {}

CoreResult<bridge::ParlaneImpl*> CommonHelpers::bound() {
  bridge::ParlaneImpl* impl = impl_ ? impl_() : nullptr;
  if (impl == nullptr) return err(not_bound());
  return impl;
}

std::string CommonHelpers::bool2option(std::string_view key, bool on) {
  return common::bool2option(key, on, defaultOptionYes(), defaultOptionNo());
}

runtime::Task<CoreResult<bool>> CommonHelpers::mainGetBoolOption(std::string key) {
  VELMORA_CO_TRY(auto impl, bound());
  VELMORA_CO_TRY(auto value, co_await impl->mainGetOption(key));
  co_return option2bool(key, value);
}

CoreResult<bool> CommonHelpers::mainGetBoolOptionSync(const std::string& key) {
  VELMORA_TRY(auto impl, bound());
  VELMORA_TRY(auto value, impl->mainGetOptionSync(key));
  return option2bool(key, value);
}

runtime::Task<CoreResult<void>> CommonHelpers::mainSetBoolOption(std::string key, bool on) {
  VELMORA_CO_TRY(auto impl, bound());
  co_return co_await impl->mainSetOption(key, bool2option(key, on));
}

CoreResult<bool> CommonHelpers::mainGetLocalBoolOptionSync(const std::string& key) {
  VELMORA_TRY(auto impl, bound());
  VELMORA_TRY(auto value, impl->mainGetLocalOption(key));
  return option2bool(key, value);
}

runtime::Task<CoreResult<void>> CommonHelpers::mainSetLocalBoolOption(std::string key, bool on) {
  VELMORA_CO_TRY(auto impl, bound());
  co_return co_await impl->mainSetLocalOption(key, bool2option(key, on));
}

CoreResult<bool> CommonHelpers::mainGetPeerBoolOptionSync(const std::string& peer_id) {
  static constexpr const char* kKey = "allow-wayland-keyboard";  // the only peer key read this way
  VELMORA_TRY(auto impl, bound());
  VELMORA_TRY(auto value, impl->mainGetPeerOptionSync(peer_id, kKey));
  return option2bool(kKey, value);
}

CoreResult<bool> CommonHelpers::isOptionFixed(const std::string& key) {
  VELMORA_TRY(auto impl, bound());
  return impl->mainIsOptionFixed(key);
}

CoreResult<bool> CommonHelpers::buildin_is_y(const std::string& key) {
  VELMORA_TRY(auto impl, bound());
  VELMORA_TRY(auto value, impl->mainGetBuildinOption(key));
  return value == "Y";
}

CoreResult<bool> CommonHelpers::list_option_not_empty(const std::string& key) {
  VELMORA_TRY(auto impl, bound());
  VELMORA_TRY(auto value, impl->mainGetOptionSync(key));
  return value != "" && value != ",";
}

CoreResult<bool> CommonHelpers::isChangeIdDisabled() { return buildin_is_y("disable-change-id"); }
CoreResult<bool> CommonHelpers::isChangePermanentPasswordDisabled() {
  return buildin_is_y("disable-change-permanent-password");
}
CoreResult<bool> CommonHelpers::isUnlockPinDisabled() { return buildin_is_y("disable-unlock-pin"); }
CoreResult<bool> CommonHelpers::whitelistNotEmpty() { return list_option_not_empty("whitelist"); }
CoreResult<bool> CommonHelpers::idWhitelistNotEmpty() { return list_option_not_empty("id-whitelist"); }

std::string CommonHelpers::defaultOptionYes() { return isCustomClient() ? "Y" : ""; }
std::string CommonHelpers::defaultOptionNo() { return isCustomClient() ? "N" : ""; }
std::string CommonHelpers::defaultOptionLang() { return isCustomClient() ? "default" : ""; }
std::string CommonHelpers::defaultOptionTheme() { return isCustomClient() ? "system" : ""; }
std::string CommonHelpers::defaultOptionWhitelist() { return isCustomClient() ? "," : ""; }
std::string CommonHelpers::defaultOptionApproveMode() { return isCustomClient() ? "password-click" : ""; }
std::string CommonHelpers::defaultOptionAccessMode() { return isCustomClient() ? "custom" : ""; }

std::string CommonHelpers::appName() {
  if (!app_name_.empty()) return app_name_;
  auto impl = bound();
  if (!impl) return {};
  auto name = (*impl)->mainGetAppNameSync();
  if (!name) {
    if (log_) log_("failed to read the app name: " + name.error().message);
    return {};
  }
  app_name_ = *name;
  return app_name_;
}

bool CommonHelpers::isCustomClient() {
  if (custom_client_) return *custom_client_;
  auto impl = bound();
  if (!impl) return false;
  auto flag = (*impl)->isCustomClient();
  if (!flag) {
    // Not kept: the next read asks the core again.
    if (log_) log_("failed to read the custom-client flag: " + flag.error().message);
    return false;
  }
  custom_client_ = *flag;
  return *custom_client_;
}

CoreResult<std::string> CommonHelpers::translate(const std::string& text) {
  static constexpr std::string_view kSeparator = ": ";
  if (text.starts_with("Failed to") && text.find(kSeparator) != std::string::npos) {
    std::string joined;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find(kSeparator, start);
      VELMORA_TRY(auto piece, translate(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
      joined += piece;
      if (end == std::string::npos) break;
      joined += kSeparator;
      start = end + kSeparator.size();
    }
    return joined;
  }
  VELMORA_TRY(auto impl, bound());
  return impl->translate(text, locale_name_);
}

CoreResult<int64_t> CommonHelpers::versionCmp(const std::string& a, const std::string& b) {
  VELMORA_TRY(auto impl, bound());
  VELMORA_TRY(auto left, impl->versionToNumber(a));
  VELMORA_TRY(auto right, impl->versionToNumber(b));
  return left - right;
}

CoreResult<std::map<std::string, std::string>> CommonHelpers::getHttpHeaders() {
  VELMORA_TRY(auto impl, bound());
  VELMORA_TRY(auto token, impl->mainGetLocalOption("access_token"));
  return std::map<std::string, std::string>{{"Authorization", "Bearer " + token}};
}

CoreResult<std::vector<std::string>> CommonHelpers::getPrinterNames() {
  VELMORA_TRY(auto impl, bound());
  VELMORA_TRY(auto names, impl->mainGetPrinterNames());
  return parse_printer_names(names, appName(), log_);
}

runtime::Task<CoreResult<PermissionAuthorizeType>> CommonHelpers::osxCanRecordAudio() {
  const runtime::Reply reply = co_await host_channel_->invoke_method("canRecordAudio");
  const std::int64_t* status = reply.is_success() ? reply.value().as_int() : nullptr;
  if (status == nullptr) co_return err(host_failure("canRecordAudio", reply));
  if (log_) log_("canRecordAudio: " + std::to_string(*status));
  if (*status > 0) co_return PermissionAuthorizeType::authorized;
  if (*status == 0) co_return PermissionAuthorizeType::undetermined;
  co_return PermissionAuthorizeType::denied;
}

runtime::Task<CoreResult<bool>> CommonHelpers::osxRequestAudio() {
  const runtime::Reply reply = co_await host_channel_->invoke_method("requestRecordAudio");
  const bool* granted = reply.is_success() ? reply.value().as_bool() : nullptr;
  if (granted == nullptr) co_return err(host_failure("requestRecordAudio", reply));
  co_return *granted;
}

runtime::Task<CoreResult<bool>> CommonHelpers::callMainCheckSuperUserPermission() {
  VELMORA_CO_TRY(auto impl, bound());
  VELMORA_CO_TRY(const bool passed, co_await impl->mainCheckSuperUserPermission());
  if (focus_window_) focus_window_();
  co_return passed;
}

}  // namespace velmora::ui::common

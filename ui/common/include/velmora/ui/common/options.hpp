#pragma once
// The option and environment helpers every screen uses: Boolean views of the core's text options with their key
// rules, the defaults of a custom-client build, the application name (the product switch), translation, version
// comparison, the account server's header, printer names, the microphone probes and the super-user check.
//
// Options are texts kept by the native core: "Y" on, "N" off, "" unset (the key's default applies). The stateless
// rules are free functions; everything that reads the core or keeps the window's two caches (application name,
// custom-client flag) is a method of the window's `CommonHelpers`. UI thread only.

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/bridge/core_error.hpp"
#include "velmora/ui/bridge/core_executor.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/consts/consts.hpp"
#include "velmora/ui/runtime/method_channel.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

using bridge::CoreCallError;
using bridge::CoreResult;

// What an unset key reads as, and what a Boolean is stored as.
bool option2bool(std::string_view key, std::string_view value);
// `default_option_yes` / `default_option_no` are the build's defaultOptionYes and defaultOptionNo.
std::string bool2option(std::string_view key, bool on, std::string_view default_option_yes,
                        std::string_view default_option_no);

enum class PermissionAuthorizeType { undetermined, authorized, denied };

// The 43 locales every window declares, in this order.
extern const std::array<std::string_view, 43> supportedLocales;

// The build targets the macOS desktop only; code under a false test is not part of it.
inline constexpr bool isMacOS = true;
inline constexpr bool isDesktop = true;
inline constexpr bool isWindows = false;
inline constexpr bool isLinux = false;
inline constexpr bool isIOS = false;
inline constexpr bool isAndroid = false;
inline constexpr bool isMobile = isAndroid || isIOS;
inline constexpr bool isWeb = false;
inline constexpr bool isWebDesktop = false;
inline constexpr bool isWebOnLinux = false;
inline constexpr bool isWebOnWindows = false;

// Body bytes as UTF-8 with malformed sequences replaced; never fails.
std::string decode_http_response(std::string_view body);

// Splits the core's printer list (a JSON array), drops the app's own printer; an empty text gives none. `log`
// receives the parse failure line.
std::vector<std::string> parse_printer_names(std::string_view names, std::string_view app_name,
                                             const std::function<void(const std::string&)>& log);

// Code of a failure that the host channel produced (not implemented, wrong kind of answer).
inline constexpr const char* kHostCallFailed = "HOST_CALL_FAILED";

class CommonHelpers {
 public:
  // `impl` returns the window's binding (null while unbound); `host_channel` is the window's host channel;
  // `focus_window` brings the window to the front (the engine's window manager does it; none: nothing).
  CommonHelpers(std::function<bridge::ParlaneImpl*()> impl, std::shared_ptr<runtime::MethodChannel> host_channel,
                std::function<void()> focus_window, std::function<void(const std::string&)> log);

  // Boolean options.
  std::string bool2option(std::string_view key, bool on);
  runtime::Task<CoreResult<bool>> mainGetBoolOption(std::string key);
  CoreResult<bool> mainGetBoolOptionSync(const std::string& key);
  runtime::Task<CoreResult<void>> mainSetBoolOption(std::string key, bool on);
  CoreResult<bool> mainGetLocalBoolOptionSync(const std::string& key);
  runtime::Task<CoreResult<void>> mainSetLocalBoolOption(std::string key, bool on);
  CoreResult<bool> mainGetPeerBoolOptionSync(const std::string& peer_id);
  CoreResult<bool> isOptionFixed(const std::string& key);

  // Built-in and whitelist tests.
  CoreResult<bool> isChangeIdDisabled();
  CoreResult<bool> isChangePermanentPasswordDisabled();
  CoreResult<bool> isUnlockPinDisabled();
  CoreResult<bool> whitelistNotEmpty();
  CoreResult<bool> idWhitelistNotEmpty();

  // Defaults that depend on the custom-client flag.
  std::string defaultOptionYes();
  std::string defaultOptionNo();
  std::string defaultOptionLang();
  std::string defaultOptionTheme();
  std::string defaultOptionWhitelist();
  std::string defaultOptionApproveMode();
  std::string defaultOptionAccessMode();

  // Environment. The two caches: the name is asked again while it is empty; the flag once.
  std::string appName();
  bool isProduct() { return appName() == consts::kProductAppName; }
  bool isCustomClient();
  CoreResult<std::string> translate(const std::string& text);
  CoreResult<int64_t> versionCmp(const std::string& a, const std::string& b);
  CoreResult<std::map<std::string, std::string>> getHttpHeaders();
  CoreResult<std::vector<std::string>> getPrinterNames();
  runtime::Task<CoreResult<PermissionAuthorizeType>> osxCanRecordAudio();
  runtime::Task<CoreResult<bool>> osxRequestAudio();
  runtime::Task<CoreResult<bool>> callMainCheckSuperUserPermission();

  // The operating system's locale name, as translate passes it.
  void set_locale_name(std::string locale) { locale_name_ = std::move(locale); }

 private:
  CoreResult<bridge::ParlaneImpl*> bound();
  CoreResult<bool> buildin_is_y(const std::string& key);
  CoreResult<bool> list_option_not_empty(const std::string& key);

  std::function<bridge::ParlaneImpl*()> impl_;
  std::shared_ptr<runtime::MethodChannel> host_channel_;
  std::function<void()> focus_window_;
  std::function<void(const std::string&)> log_;
  std::string app_name_;
  std::optional<bool> custom_client_;
  std::string locale_name_;
};

}  // namespace velmora::ui::common

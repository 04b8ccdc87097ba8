#pragma once
// Two-factor authentication of incoming connections (a QR code of the core's provisioning text and a first code),
// the Telegram bot, the trusted devices and the plain yes/no question used before switching either off.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/overlay_dialog_manager.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::common {

// A QR code of the whole text (error correction M, byte mode); none when the text does not fit a QR code.
std::optional<MatrixImageNode> qr_code(std::string_view text, double side = 160);
// The secret of a provisioning text: after "secret=" up to the next "&" or the end; none without one.
std::optional<std::string> provisioning_secret(std::string_view uri);

// CommonConfirmDialog: the question and OK / Cancel; OK closes and then runs onConfirm.
void CommonConfirmDialog(DialogEnvironment& env, OverlayDialogManager& manager, const std::string& question,
                         std::function<void()> onConfirm);

runtime::Task<void> change2fa(DialogEnvironment& env, OverlayDialogManager& manager, std::function<void()> onChanged);
runtime::Task<void> changeBot(DialogEnvironment& env, OverlayDialogManager& manager, std::function<void()> onChanged);

struct TrustedDevice {
  std::vector<std::uint8_t> hwid;
  std::int64_t time = 0;  // milliseconds since 1970
  std::string id, name, platform;
  friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
  // The whole days left until time + 90 days, rounded; "0" once that moment has passed.
  std::string daysRemaining(std::int64_t now_ms) const;
};
// The core's list (JSON array of {"hwid": [bytes], "time", "id", "name", "platform"}), newest first; an empty or
// unreadable text gives none (the failure goes to `log`).
std::vector<TrustedDevice> parse_trusted_devices(std::string_view text, const std::function<void(const std::string&)>& log);
// [[1,2,3],[4,5]]
std::string hwids_json(const std::vector<std::vector<std::uint8_t>>& hwids);

// The selection rules of the trusted-device table, apart from its view.
struct TrustedDeviceSelection {
  runtime::Observable<std::vector<TrustedDevice>> devices;
  runtime::Observable<std::vector<std::vector<std::uint8_t>>> selected;
  runtime::Observable<bool> selectAll{false};

  void recompute();
  void setHeader(std::optional<bool> ticked);
  void setRow(const std::vector<std::uint8_t>& hwid, std::optional<bool> ticked);
};

runtime::Task<void> manageTrustedDeviceDialog(DialogEnvironment& env, OverlayDialogManager& manager,
                                              std::function<std::int64_t()> now_ms);

}  // namespace velmora::ui::common

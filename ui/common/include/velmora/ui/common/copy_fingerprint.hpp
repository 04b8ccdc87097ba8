#pragma once
// Copying a peer's key fingerprint from the screens that show it.

#include <string>

#include "velmora/ui/common/dialog_environment.hpp"

namespace velmora::ui::common {

// onCopyFingerprint: an empty fingerprint only tells "no fingerprints"; any other goes to the clipboard and the toast
// shows it above "Copied".
void onCopyFingerprint(DialogEnvironment& env, const std::string& fingerprint);

}  // namespace velmora::ui::common

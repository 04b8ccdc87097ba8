#include "velmora/ui/common/copy_fingerprint.hpp"

#include "velmora/ui/common/toast.hpp"

namespace velmora::ui::common {

void onCopyFingerprint(DialogEnvironment& env, const std::string& fingerprint) {
  if (fingerprint.empty()) {
    showToast(env.toasts, env.tr("no fingerprints"));
    return;
  }
  if (env.setClipboardText) env.setClipboardText(fingerprint);
  showToast(env.toasts, fingerprint + "\n" + env.tr("Copied"));
}

}  // namespace velmora::ui::common

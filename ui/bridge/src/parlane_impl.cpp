#include "velmora/ui/bridge/parlane_impl.hpp"

namespace velmora::ui::bridge {

ParlaneImpl::ParlaneImpl(std::unique_ptr<ParlanePlatform> platform, WindowBinding& window)
    : platform_(std::move(platform)), executor_(window, platform_->wire()) {}

CoreResult<std::unique_ptr<ParlaneImpl>> ParlaneImpl::create(WindowBinding& window,
                                                              std::shared_ptr<SymbolLookup> lookup) {
  auto platform = std::make_unique<ParlanePlatform>(std::move(lookup));
  if (!window.claim_platform()) {
    return velmora::err(CoreCallError{kAlreadyBound, "the native core is already bound in this window", {}});
  }
  VELMORA_TRY(auto store, platform->wire().bind_store_ui_post_cobject());
  store(&wire_post_cobject);
  return std::unique_ptr<ParlaneImpl>(new ParlaneImpl(std::move(platform), window));
}

}  // namespace velmora::ui::bridge

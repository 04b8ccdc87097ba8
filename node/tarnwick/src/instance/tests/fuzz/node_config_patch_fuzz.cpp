// A configuration patch from any wire bytes that decode as a PatchConfigRequest, applied to a fresh instance
// context with the inert components: it succeeds with exactly one ConfigPatched event, or fails with a message and
// none; the configuration still renders and reads back either way.

#include <cstddef>
#include <cstdint>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/instance/config_patcher.hpp"
#include "velmora/log/log.hpp"
#include "velmora/testing/run_coro.hpp"
#include "velmora/testing_fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    velmora::log::set_fallback(velmora::log::Fallback::Discard);
    return true;
  }();
  (void)quiet;
  ::api::config::PatchConfigRequest request;
  if (!request.ParseFromArray(data, static_cast<int>(size))) return 0;
  auto cfg = tarnwick::config::TomlConfigLoader::new_from_str("").value();
  auto ctx = tarnwick::global_ctx::GlobalCtx::create(cfg);
  auto events = ctx->subscribe();
  tarnwick::instance::InstanceComponents parts;
  tarnwick::instance::InstanceConfigPatcher patcher(ctx, parts.socks5, std::weak_ptr<tarnwick::peers::PeerManager>(),
                                                   parts.manual_connector, parts.acl_filter);
  auto result = velmora::testing::run_coro(patcher.patch_config(request));
  int patched = 0;
  while (auto e = events.try_recv()) {
    patched += std::holds_alternative<tarnwick::global_ctx::event::ConfigPatched>(*e) ? 1 : 0;
  }
  if (result) {
    VELMORA_FUZZ_CHECK(patched == (request.has_patch() ? 1 : 0));
  } else {
    VELMORA_FUZZ_CHECK(!result.error().message().empty() && patched == 0);
  }
  auto again = tarnwick::config::TomlConfigLoader::new_from_str(cfg->dump());
  VELMORA_FUZZ_CHECK(again.has_value());
  return 0;
}

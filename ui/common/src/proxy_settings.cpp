#include "velmora/ui/common/proxy_settings.hpp"

#include "velmora/ui/common/server_config.hpp"
#include "velmora/ui/common/validation_rules.hpp"

namespace velmora::ui::common {

std::optional<ProxySettings> proxy_settings_from(const std::vector<std::string>& answer) {
  if (answer.size() != 3) return std::nullopt;
  return ProxySettings{answer[0], answer[1], answer[2]};
}

std::string_view proxy_check_target(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  return scheme_end == std::string_view::npos ? address : address.substr(scheme_end + 3);
}

runtime::Task<bridge::CoreResult<std::optional<ProxySettings>>> loadProxySettings(bridge::ParlaneImpl& core) {
  VELMORA_CO_TRY(std::vector<std::string> answer, co_await core.mainGetSocks());
  co_return proxy_settings_from(answer);
}

runtime::Task<bridge::CoreResult<std::string>> storeProxySettings(bridge::ParlaneImpl& core, ProxySettings typed) {
  // A password is kept exactly as typed: its spaces may be part of it.
  const ProxySettings trimmed{trim_typed_text(typed.address), trim_typed_text(typed.username),
                              std::move(typed.password)};
  if (!trimmed.address.empty()) {
    const std::string target(proxy_check_target(trimmed.address));
    VELMORA_CO_TRY(std::string problem, co_await core.mainTestIfValidServer(target, false));
    if (!problem.empty()) co_return problem;
  }
  VELMORA_CO_TRY_VOID(co_await core.mainSetSocks(trimmed.address, trimmed.username, trimmed.password));
  co_return std::string();
}

}  // namespace velmora::ui::common

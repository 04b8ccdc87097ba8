#include "velmora/ui/models/ab/base_ab.hpp"

#include <algorithm>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/colors.hpp"

namespace velmora::ui::models {

runtime::Task<void> BaseAb::pullAb(bool quiet) {
  if (pullRunning_) co_return;
  pullRunning_ = true;
  if (!quiet) {
    loading.set(true);
    pullError.set(std::string());
  }
  initialized = false;
  env_.debug("pull ab \"" + name() + "\"");
  initialized = co_await pullAbImpl(quiet);
  loading.set(false);
  pullRunning_ = false;
}

runtime::Task<void> BaseAb::pullFailed(const std::string& error, int status, bool quiet) {
  if (!quiet) pullError.set(env_.tr("pull_ab_failed_tip") + ": " + env_.tr(error));
  if (!pullError.get().empty() && status == 401) co_await host_.expireLogin();
}

bool BaseAb::tagContainBy(const std::string& tag) const {
  return std::find(tags.get().begin(), tags.get().end(), tag) != tags.get().end();
}

void BaseAb::removeNonExistentTags(nlohmann::ordered_json& peer_object) const {
  if (!peer_object.is_object()) return;
  auto found = peer_object.find("tags");
  if (found == peer_object.end()) return;
  if (!found->is_array()) {
    peer_object.erase(found);
    return;
  }
  // Filtered in place, so the member keeps its position in the sent object.
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (auto& tag : *found) {
    if (tag.is_string() && tagContainBy(tag.get<std::string>())) kept.push_back(std::move(tag));
  }
  *found = std::move(kept);
}

int64_t BaseAb::pickColour(const std::string& tag) const {
  std::vector<common::Argb> used;
  for (const auto& [name, colour] : tagColors.get()) used.push_back(static_cast<common::Argb>(colour));
  return static_cast<int64_t>(common::str2color2(std::string_view(tag), used));
}

std::string BaseAb::accessToken() const {
  auto token = env_.core->mainGetLocalOption("access_token");
  return token ? *token : std::string();
}

}  // namespace velmora::ui::models

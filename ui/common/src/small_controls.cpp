#include "velmora/ui/common/small_controls.hpp"

#include <algorithm>

#include <QString>
#include <array>
#include <string_view>

namespace velmora::ui::common {

ListSearchAction TimeoutStringBuffer::input(const std::string& character, Clock::time_point now) {
  const std::string c = QString::fromStdString(character).toLower().toStdString();
  ListSearchAction action;
  if (now - last_ > std::chrono::milliseconds(1500)) {
    text_ = c;
    action = ListSearchAction::search;
  } else if (c == text_) {
    action = ListSearchAction::next;
  } else {
    text_ += c;
    action = ListSearchAction::search;
  }
  last_ = now;
  return action;
}

ListSearchTarget list_search_target(const std::vector<std::string>& names, std::optional<std::size_t> selected,
                                    const std::string& text, ListSearchAction action) {
  // Lower-cased as the buffer lower-cases what is typed: "É" typed is "é" and must find "École.pdf".
  auto matches = [&](std::size_t i) { return QString::fromStdString(names[i]).toLower().toStdString().starts_with(text); };
  std::size_t start = 0;
  if (action == ListSearchAction::next && selected) {
    if (*selected >= names.size()) return {std::nullopt, true};
    start = *selected + 1;
  }
  for (std::size_t i = start; i < names.size(); ++i) {
    if (matches(i)) return {i, false};
  }
  if (action == ListSearchAction::next) {
    for (std::size_t i = 0; i < std::min(start, names.size()); ++i) {
      if (matches(i)) return {i, false};  // round again from the top
    }
  }
  return {};
}

ProviderBranding oidcProviderBranding(const std::string& provider) {
  const QString name = QString::fromStdString(provider);
  const std::string key = name.toLower().toStdString();
  if (key == "azure") return {"Microsoft", "microsoft"};
  if (key == "github") return {"GitHub", key};
  if (key == "gitlab") return {"GitLab", key};
  const QString capitalised = name.left(1).toUpper() + name.mid(1);
  return {capitalised.toStdString(), key};
}

std::string provider_logo_asset(const std::string& iconKey) {
  static constexpr std::array<std::string_view, 9> kKnown{"github", "gitlab", "google", "apple", "okta",
                                                          "facebook", "azure", "auth0", "microsoft"};
  for (std::string_view known : kKnown) {
    if (iconKey == known) return "assets/auth-" + iconKey + ".svg";
  }
  return "assets/auth-default.svg";
}

}  // namespace velmora::ui::common

#include "velmora/ui/models/ab_page_rules.hpp"

#include <QString>
#include <QUrl>
#include <algorithm>

#include "velmora/ui/common/formatters.hpp"
#include "velmora/ui/models/ab/base_ab.hpp"

namespace velmora::ui::models {

namespace {

constexpr const char* kUntagged = "Untagged";

std::u16string utf16(const std::string& text) { return QString::fromStdString(text).toStdU16String(); }

}  // namespace

std::vector<AbSelectorItem> ab_selector_items(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> others;  // lower case, name
  bool personal = false;
  for (const std::string& name : names) {
    if (name == kPersonalAbName) {
      personal = true;
    } else {
      others.emplace_back(common::lowerText(name), name);
    }
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const auto& a, const auto& b) { return utf16(a.first) < utf16(b.first); });
  std::vector<AbSelectorItem> items;
  if (personal) {
    items.push_back({kPersonalAbName, false});
    if (!others.empty()) items.push_back({"", true});
  }
  for (auto& [lower, name] : others) items.push_back({std::move(name), false});
  return items;
}

bool ab_selector_matches(const std::string& name, const std::string& typed) {
  return common::lowerText(name).find(common::lowerText(typed)) != std::string::npos;
}

std::vector<AbTagMenuEntry> ab_tag_menu(bool legacy, bool writable) {
  std::vector<AbTagMenuEntry> entries;
  if (writable) {
    entries.push_back(AbTagMenuEntry::addId);
    entries.push_back(AbTagMenuEntry::addTag);
  }
  entries.push_back(AbTagMenuEntry::unselectAllTags);
  if (legacy) entries.push_back(AbTagMenuEntry::sortTags);
  if (writable) entries.push_back(AbTagMenuEntry::syncWithRecent);
  entries.push_back(AbTagMenuEntry::filterByIntersection);
  if (!legacy && writable) {
    entries.push_back(AbTagMenuEntry::divider);
    entries.push_back(AbTagMenuEntry::webConsole);
  }
  return entries;
}

std::vector<std::string> ab_shown_tags(const std::vector<std::string>& tags, bool sort) {
  std::vector<std::string> rest = tags;
  if (sort) {
    std::stable_sort(rest.begin(), rest.end(), [](const std::string& a, const std::string& b) { return utf16(a) < utf16(b); });
  }
  std::vector<std::string> shown{kUntagged};
  shown.insert(shown.end(), rest.begin(), rest.end());
  return shown;
}

std::vector<std::string> ab_toggle_tag(std::vector<std::string> selected, const std::string& tag) {
  auto it = std::find(selected.begin(), selected.end(), tag);
  if (it != selected.end()) {
    selected.erase(it);
  } else {
    selected.push_back(tag);
  }
  return selected;
}

bool ab_hit_tag(const std::vector<std::string>& selected, const std::vector<std::string>& peerTags, bool intersection) {
  if (selected.empty()) return true;
  std::vector<std::string> real;
  bool untagged = false;
  for (const std::string& tag : selected) {
    if (tag == kUntagged) {
      untagged = true;
    } else {
      real.push_back(tag);
    }
  }
  if (untagged) {
    if (peerTags.empty()) return true;
    if (real.empty()) return false;
  }
  auto carries = [&peerTags](const std::string& tag) {
    return std::find(peerTags.begin(), peerTags.end(), tag) != peerTags.end();
  };
  if (intersection) return std::all_of(real.begin(), real.end(), carries);
  return std::any_of(real.begin(), real.end(), carries);
}

std::string share_rule_desc(int64_t rule) {
  switch (rule) {
    case 1: return "Read-only";
    case 2: return "Read/Write";
    case 3: return "Full Control";
    default: return std::to_string(rule);
  }
}

std::vector<AbPermissionIcon> ab_permission_icons(const AbBookFacts& book,
                                                  const std::function<std::string(const std::string&)>& translate) {
  auto tr = [&translate](const std::string& key) { return translate ? translate(key) : key; };
  std::vector<AbPermissionIcon> icons;
  if (book.legacyOnly) return icons;
  if (book.personal) {
    icons.push_back({"cloud_off", tr("Personal")});
    return icons;
  }
  const char* symbols[] = {"", "visibility", "edit", "security"};
  if (book.rule >= 1 && book.rule <= 3) icons.push_back({symbols[book.rule], tr(share_rule_desc(book.rule))});
  if (!book.owner.empty()) icons.push_back({"person", tr(tr("Owner") + ": " + book.owner)});
  return icons;
}

std::optional<std::string> web_console_address(const std::string& apiServer) {
  const QUrl url(QString::fromStdString(apiServer), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    return std::nullopt;
  }
  return apiServer;
}

}  // namespace velmora::ui::models

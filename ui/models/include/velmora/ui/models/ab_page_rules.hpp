#pragma once
// What the address-book page shows and offers, as rules over plain facts of the current book: the book selector's
// items and search, the tag header's menu, the tag chips' order, the tag filter of the peer list, the permission
// strip and the web console's address.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::ui::models {

struct AbSelectorItem {
  std::string name;     // empty for the divider
  bool divider = false;
  bool operator==(const AbSelectorItem&) const = default;
};
// The personal book first (followed by a divider when other books follow), then the others by their lower case.
std::vector<AbSelectorItem> ab_selector_items(const std::vector<std::string>& names);
// A selector item stays while its own name (not its translation) holds the typed text, both lower-cased.
bool ab_selector_matches(const std::string& name, const std::string& typed);

enum class AbTagMenuEntry { addId, addTag, unselectAllTags, sortTags, syncWithRecent, filterByIntersection, divider,
                            webConsole };
std::vector<AbTagMenuEntry> ab_tag_menu(bool legacy, bool writable);

// "Untagged" first, then the book's tags: in UTF-16 code-unit order when sorting, else as the book has them.
std::vector<std::string> ab_shown_tags(const std::vector<std::string>& tags, bool sort);
// The selection after a tap on a chip: removed when present, else appended.
std::vector<std::string> ab_toggle_tag(std::vector<std::string> selected, const std::string& tag);
// The tag filter of the address-book list.
bool ab_hit_tag(const std::vector<std::string>& selected, const std::vector<std::string>& peerTags, bool intersection);

struct AbPermissionIcon {
  std::string symbol;   // "cloud_off", "visibility", "edit", "security", "person"
  std::string tooltip;  // translated
  bool operator==(const AbPermissionIcon&) const = default;
};
struct AbBookFacts {
  bool legacyOnly = false;
  bool personal = false;
  int64_t rule = 0;
  std::string owner;
};
std::vector<AbPermissionIcon> ab_permission_icons(const AbBookFacts& book,
                                                  const std::function<std::string(const std::string&)>& translate);
// The description of a sharing rule (1 read-only, 2 read/write, 3 full control); "" for another.
std::string share_rule_desc(int64_t rule);

// The account API server's address as the web console opens it: only an http or https address with a host.
std::optional<std::string> web_console_address(const std::string& apiServer);

}  // namespace velmora::ui::models

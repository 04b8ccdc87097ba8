#pragma once
// A list setting changed by a sequence of edits (Add 0, Remove 1, Clear 2 on the wire): every edit is reported
// first, then applied in order to a copy of the list. Nothing fails: an edit with another action or without the
// value it needs is reported and skipped.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/log/log.hpp"

namespace tarnwick::instance {

enum class PatchAction : std::int32_t { Add = 0, Remove = 1, Clear = 2 };
std::optional<PatchAction> patch_action_of(std::int32_t wire);
std::string_view patch_action_name(PatchAction action);

template <class T>
struct ListPatchEntry {
  std::optional<PatchAction> action;  // none: the wire value names no action
  std::optional<T> value;
};

namespace detail {
void report_clear(std::string_view type_name);
void report_invalid(std::string_view type_name);
void report_missing_value(PatchAction action, std::string_view type_name);
void report_edit(PatchAction action, const std::string& value_debug);
}  // namespace detail

// `debug` gives the value's debug form for the report lines.
template <class T>
std::vector<T> apply_list_patch(std::vector<T> list, const std::vector<ListPatchEntry<T>>& edits,
                                std::string_view type_name, const std::function<std::string(const T&)>& debug) {
  for (const auto& e : edits) {
    if (!e.action) {
      detail::report_invalid(type_name);
    } else if (*e.action == PatchAction::Clear) {
      detail::report_clear(type_name);
    } else if (!e.value) {
      detail::report_missing_value(*e.action, type_name);
    } else {
      detail::report_edit(*e.action, debug(*e.value));
    }
  }
  for (const auto& e : edits) {
    if (!e.action) continue;
    switch (*e.action) {
      case PatchAction::Add:
        if (e.value) list.push_back(*e.value);
        break;
      case PatchAction::Remove:
        if (e.value) list.erase(std::remove(list.begin(), list.end(), *e.value), list.end());
        break;
      case PatchAction::Clear:
        list.clear();
        break;
    }
  }
  return list;
}

}  // namespace tarnwick::instance

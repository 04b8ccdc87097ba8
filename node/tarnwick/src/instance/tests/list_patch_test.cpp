// Edits of a list setting: order of reports and edits, duplicates, missing values and invalid actions.
#include <gtest/gtest.h>

#include "tarnwick/instance/list_patch.hpp"
#include "velmora/base/debug_quote.hpp"
#include "velmora/log/capture.hpp"

namespace tarnwick::instance {
namespace {

using Edit = ListPatchEntry<std::string>;
constexpr std::string_view kType = "std::string";

std::vector<std::string> apply(std::vector<std::string> list, std::vector<Edit> edits) {
  return apply_list_patch<std::string>(std::move(list), edits, kType,
                                       [](const std::string& s) { return velmora::quote_debug(s); });
}

Edit add(std::string v) { return {PatchAction::Add, std::move(v)}; }
Edit remove(std::string v) { return {PatchAction::Remove, std::move(v)}; }
Edit clear() { return {PatchAction::Clear, std::nullopt}; }

TEST(ListPatch, EditsApplyInOrder) {
  using L = std::vector<std::string>;
  struct Case {
    L list;
    std::vector<Edit> edits;
    L result;
  };
  const std::vector<Case> cases = {
      {{"a"}, {clear(), add("x")}, {"x"}},
      {{"a"}, {add("x"), clear()}, {}},
      {{}, {add("x"), add("x")}, {"x", "x"}},
      {{"x", "y", "x"}, {remove("x")}, {"y"}},
      {{"y"}, {remove("x")}, {"y"}},
      {{"y"}, {Edit{std::nullopt, "x"}}, {"y"}},
      {{"y"}, {Edit{PatchAction::Add, std::nullopt}}, {"y"}},
      {{"y"}, {Edit{PatchAction::Clear, "ignored"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(apply(c.list, c.edits), c.result);
  EXPECT_FALSE(patch_action_of(7));
  EXPECT_EQ(patch_action_of(2), PatchAction::Clear);
}

TEST(ListPatch, EveryEditIsReportedBeforeAnyChange) {
  velmora::log::ScopedLogCapture capture;
  apply({"a"}, {add("x"), clear(), Edit{std::nullopt, "q"}, Edit{PatchAction::Remove, std::nullopt}, remove("z")});
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Some(Add) \"x\"", "Clear all for type 'std::string'",
                       "Invalid patch action for type 'std::string'",
                       "Ignored Some(Remove) patch with no value for type 'std::string'. Please ensure the "
                       "patch value is provided.",
                       "Some(Remove) \"z\""}));
  EXPECT_EQ(capture.records()[2].level, velmora::log::Level::Warn);
}

}  // namespace
}  // namespace tarnwick::instance

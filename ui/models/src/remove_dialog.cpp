// The remove dialog of the file manager: a red warning, the content, "This is irreversible!" and, for the files of
// a directory, "Do this for all conflicts"; Cancel closes with false, OK (and Enter) with true.
#include "velmora/ui/models/remove_dialog.hpp"

#include "conflict_question.hpp"

namespace velmora::ui::models {

namespace {

constexpr common::Argb kRed = 0xFFFF0000;

// Made outside the coroutine below: GCC 12 mishandles lambdas that capture a coroutine's parameters.
std::function<common::CustomAlertDialog(common::DialogControls<bool>&)> remove_dialog(
    common::DialogEnvironment* e, std::shared_ptr<bool> forAll, std::string title, std::string content,
    bool showCheckbox) {
  using namespace common;
  return [e, forAll, title, content, showCheckbox](DialogControls<bool>& controls) {
    auto close_with = [controls](bool ok) { return std::function<void()>([controls, ok] { controls.close(ok); }); };
    CustomAlertDialog d;
    IconNode warning;
    warning.symbol = "warning";
    warning.size = 20;
    warning.color = kRed;
    d.title = row({warning, gap(0, 8), text(title)});
    TextNode irreversible;
    irreversible.text = e->tr("This is irreversible!");
    irreversible.weight = 700;
    irreversible.color = kRed;
    Nodes body{text(content), gap(20), irreversible};
    if (showCheckbox) body.push_back(detail::for_all_conflicts_box(*e, forAll, controls));
    d.content = detail::question_frame(std::move(body));
    d.min_width = 400;
    d.actions = Nodes{dialogButton(*e, "Cancel", close_with(false), "close", true),
                      dialogButton(*e, "OK", close_with(true), "check")};
    d.onSubmit = close_with(true);
    d.onCancel = close_with(false);
    return d;
  };
}

}  // namespace

runtime::Task<std::optional<bool>> showRemoveDialog(common::DialogEnvironment& env,
                                                    common::OverlayDialogManager& manager, std::string title,
                                                    std::string content, bool showCheckbox,
                                                    std::shared_ptr<bool> forAll) {
  auto builder = remove_dialog(&env, std::move(forAll), std::move(title), std::move(content), showCheckbox);
  auto showing = manager.show<bool>(std::move(builder));
  auto shown = co_await showing;
  if (!shown || !*shown) co_return std::nullopt;
  co_return **shown;
}

}  // namespace velmora::ui::models

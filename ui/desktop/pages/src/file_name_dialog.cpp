#include "velmora/ui/desktop/pages/file_name_dialog.hpp"

#include <memory>
#include <vector>

#include "velmora/ui/common/dialog_fields.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/text_controller.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::desktop::pages {

namespace {

constexpr common::Argb kProductBlue = 0xFF0071FF;

struct NameDialogState {
  NameDialogRequest request;
  std::shared_ptr<common::TextController> field;
  std::optional<std::string> error;
  std::optional<common::DialogControls<bool>> controls;
  std::vector<runtime::Subscription> subscriptions;
  runtime::TaskSet tasks;
  bool submitting = false;
};

runtime::Task<void> submit_name(NameDialogState* s) {
  s->submitting = true;
  const std::string text = s->field->text();
  runtime::Task<std::optional<std::string>> checking = s->request.submit(text);
  std::optional<std::string> refused = co_await std::move(checking);
  s->submitting = false;
  if (!s->controls) co_return;
  if (refused) {
    s->error = std::move(refused);
    s->controls->setState();
  } else {
    s->controls->close(true);
  }
}

common::CustomAlertDialog name_dialog_body(const common::DialogEnvironment& env, NameDialogState& state) {
  NameDialogState* s = &state;
  auto submit = [s] {
    // One check at a time: a second Enter while the side answers would ask twice.
    if (!s->submitting) s->tasks.add(submit_name(s));
  };
  auto cancel = [s] {
    if (s->controls) s->controls->close();
  };
  common::CustomAlertDialog d;
  common::Nodes title;
  if (!state.request.titleSymbol.empty()) {
    common::IconNode symbol;
    symbol.symbol = state.request.titleSymbol;
    symbol.size = 24;
    symbol.color = kProductBlue;
    title.push_back(symbol);
  }
  if (!state.request.title.empty()) title.push_back(common::text(state.request.title));
  if (!title.empty()) {
    common::FlexNode centred;
    centred.axis = common::Axis::horizontal;
    centred.children = std::move(title);
    centred.spacing = 10;
    centred.centered = true;
    d.title = common::Node(std::move(centred));
  }
  d.content = common::DialogTextField(state.field, state.error, state.request.fieldLabel);
  d.actions = common::Nodes{common::dialogButton(env, "Cancel", cancel, "close", true),
                            common::dialogButton(env, "OK", submit, "check")};
  d.max_width = 500;
  d.onSubmit = submit;
  d.onCancel = cancel;
  return d;
}

}  // namespace

runtime::Task<void> showNameDialog(common::DialogEnvironment& env, common::OverlayDialogManager& manager,
                                   NameDialogRequest request) {
  auto state = std::make_shared<NameDialogState>();
  state->field = std::make_shared<common::TextController>(request.initialText);
  std::string tag = request.tag;
  state->request = std::move(request);
  NameDialogState* s = state.get();
  // Any change of the text takes a shown reason away.
  state->subscriptions.push_back(state->field->listen([s] {
    if (!s->error) return;
    s->error.reset();
    if (s->controls) s->controls->setState();
  }));
  const common::DialogEnvironment* shown_env = &env;
  common::ShowOptions options;
  options.tag = tag;
  auto shown = manager.show<bool>(
      [state, shown_env](common::DialogControls<bool>& controls) {
        state->controls = controls;
        return name_dialog_body(*shown_env, *state);
      },
      options);
  co_await std::move(shown);
  state->controls.reset();
}

}  // namespace velmora::ui::desktop::pages

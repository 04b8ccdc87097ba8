/*
 * Finds out which of two keyboard types the local machine has, and keeps the answer both in the
 * core and in one observable string held by the registry. On the way to a question, a platform
 * rule names the local platform, the core's stored type is loaded into the observable, and the
 * dialog opens only if that type is neither of the two known ones. A choice travels the other way:
 * it is written to the core first, and the marks move only once the observable has been set from
 * the result. The dialog is rebuilt for that, while the Qt widget listens to the observable.
 */
#include "velmora/ui/desktop/widgets/kb_layout_chooser.hpp"

#include "velmora/ui/desktop/widgets/velmora_keyboard_layout.hpp"
#include "velmora/ui/models/session_context.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace velmora::ui::desktop::widgets {

namespace {

// The registry finds entries by type, so a struct of its own keeps this string apart from other
// observable strings.
struct KbLayoutTypeState {
  runtime::Observable<std::string> type{std::string()};
};

// The rule may be an empty function; localPlatformForKbLayout then uses the built-in answer.
struct KbLayoutPlatformRuleHolder {
  KbLayoutPlatformRule rule;
};

}  // namespace

// Creates the state on first use, so no set-up call is needed. Callers keep the address of the
// returned string (see kbLayoutDialogDepsOf), which is why the entry has to stay in the registry.
runtime::Observable<std::string>& kbLayoutTypeOf(runtime::ObjectRegistry& registry) {
  if (auto found = registry.find<KbLayoutTypeState>()) return found->type;
  return registry.put<KbLayoutTypeState>(std::make_shared<KbLayoutTypeState>(), {}, /*permanent=*/true)->type;
}

// An empty name means "do not ask": kbLayoutChooserNeeded returns false for it.
std::string getLocalPlatformForKBLayoutType(const std::string& peerPlatform) {
  (void)peerPlatform;  // a macOS controller never asks, whatever the peer
  return std::string();
}

// With a platform name and a stored type of "" the answer is true; with either known type, or with
// no platform name, it is false. An unknown stored type counts as not chosen.
bool kbLayoutChooserNeeded(const std::string& localPlatform, const std::string& storedType) {
  return !localPlatform.empty() && storedType != kKbLayoutIso && storedType != kKbLayoutNotIso;
}

// The earlier holder must go before the new one is put, and it was put as permanent, hence the
// forced removal. Passing an empty rule restores the built-in answer.
void setKbLayoutPlatformRule(runtime::ObjectRegistry& registry, KbLayoutPlatformRule rule) {
  auto holder = std::make_shared<KbLayoutPlatformRuleHolder>();
  holder->rule = std::move(rule);
  (void)registry.remove<KbLayoutPlatformRuleHolder>({}, /*force=*/true);
  registry.put<KbLayoutPlatformRuleHolder>(std::move(holder), {}, /*permanent=*/true);
}

std::string localPlatformForKbLayout(runtime::ObjectRegistry& registry, const std::string& peerPlatform) {
  if (auto found = registry.find<KbLayoutPlatformRuleHolder>(); found && found->rule) return found->rule(peerPlatform);
  return getLocalPlatformForKBLayoutType(peerPlatform);
}

// Returns true only if the core reports the wanted type after the write. The core and the state
// are held by reference across the wait, so both must outlive the task.
runtime::Task<bool> storeKbLayoutType(bridge::ParlaneImpl& core, runtime::Observable<std::string>& state,
                                      std::string type) {
  bridge::CoreFuture<void> storing = core.setLocalKbLayoutType(type);
  (void)co_await std::move(storing);
  // The write's own result is dropped and the stored value decides. If the core held "" and
  // refused the new type, the state becomes "" and the result is false.
  const std::string held = core.getLocalKbLayoutType().value_or(std::string());
  state.set(held);
  co_return held == type;
}

// The two functions and the state pointer refer to the context and its registry without owning
// them, so the context must outlive every copy of the result.
KbLayoutDialogDeps kbLayoutDialogDepsOf(models::SessionContext& context) {
  KbLayoutDialogDeps deps;
  deps.core = context.core();
  deps.state = &kbLayoutTypeOf(context.registry);
  deps.product = context.isProduct();
  deps.translate = [env = &context.dialogs](const std::string& key) { return env->tr(key); };
  deps.run = [held = &context](runtime::Task<void> task) { held->run(std::move(task)); };
  return deps;
}

// Builds the dialog from the state as it is now; nothing in it updates by itself. After a choice,
// setState has it built again with the new mark.
common::CustomAlertDialog kbLayoutChooserDialog(const std::string& localPlatform, const KbLayoutDialogDeps& deps,
                                                const common::DialogControls<bool>& controls) {
  auto tr = [&deps](const std::string& key) { return deps.translate ? deps.translate(key) : key; };
  // Two cells of width / 2 - 4 and the gap of 8 fill the content exactly: 226 + 8 + 226 = 460, or
  // 176 + 8 + 176 = 360.
  const double width = deps.product ? 460 : 360;
  const double height = deps.product ? 270 : 200;
  const std::string current = deps.state != nullptr ? deps.state->get() : std::string();
  common::Nodes choices;
  for (const KeyboardLayoutCard& card : keyboardLayoutCards()) {
    const std::string chosen = card.value;
    std::function<void()> choose;
    // If one of the three is missing, choose stays empty and the card is display only.
    if (deps.core != nullptr && deps.state != nullptr && deps.run) {
      // The mark follows the core's answer: the dialog is built again once the setter has read the type back.
      choose = [core = deps.core, state = deps.state, run = deps.run, controls, chosen] {
        // The lambda captures nothing and gets all it needs as parameters, because those are kept
        // in the coroutine's frame. Captures would live in the temporary closure, which is gone by
        // the time the wait ends.
        run([](bridge::ParlaneImpl* c, runtime::Observable<std::string>* st, common::DialogControls<bool> ctl,
               std::string wanted) -> runtime::Task<void> {
          runtime::Task<bool> storing = storeKbLayoutType(*c, *st, std::move(wanted));
          (void)co_await storing;
          ctl.setState();
        }(core, state, controls, chosen));
      };
    }
    // The type's framed picture; until the keyboard drawings are among the assets the frame holds the type's name.
    common::BoxNode picture;
    picture.width = width / 2 - 36;
    picture.height = height - 60;
    picture.radius = 4;
    picture.border = common::NodeColor{current == chosen ? common::ColorRole::primary : common::ColorRole::muted};
    picture.child.push_back(common::text(chosen));
    // The product's cards name the difference under the type, as its own chooser does.
    common::RadioNode mark{chosen, deps.product ? card.subtitle : "", current == chosen, choose};
    common::FlexNode column;
    column.children = {picture, mark};
    column.spacing = 8;
    column.centered = true;
    common::BoxNode cell;
    cell.width = width / 2 - 4;
    cell.child.push_back(column);
    choices.push_back(cell);
  }
  common::BoxNode content;
  content.width = width;
  content.height = height;
  content.child.push_back(common::row(std::move(choices), 8));

  common::CustomAlertDialog dialog;
  dialog.title = common::text(tr("Select local keyboard type") + " (" + localPlatform + ")");
  dialog.content = content;
  common::ButtonNode close;
  close.label = tr("Close");
  // The controls are captured by value, since the press comes after this call has returned and its
  // reference may have ended.
  close.on_pressed = [controls] { controls.close(); };
  dialog.actions = common::Nodes{close};
  dialog.onCancel = [controls] { controls.close(); };
  dialog.max_width = 500;
  return dialog;
}

// The builder owns the platform name and the deps, because it runs again at each rebuild. The
// dialog's result is ignored: the choice has already been stored by then.
runtime::Task<void> showKBLayoutTypeChooser(std::string localPlatform, common::OverlayDialogManager& dialogs,
                                            KbLayoutDialogDeps deps) {
  runtime::Task<common::DialogResult<bool>> shown = dialogs.show<bool>(
      [platform = std::move(localPlatform), deps = std::move(deps)](common::DialogControls<bool>& controls) {
        return kbLayoutChooserDialog(platform, deps, controls);
      });
  (void)co_await shown;
}

// The task lasts until the dialog closes, so the registry, the dialogs and the core must live that
// long.
runtime::Task<void> showKBLayoutTypeChooserIfNeeded(std::string peerPlatform, runtime::ObjectRegistry& registry,
                                                    common::OverlayDialogManager& dialogs, KbLayoutDialogDeps deps) {
  std::string local = localPlatformForKbLayout(registry, peerPlatform);
  if (local.empty() || deps.core == nullptr) co_return;
  runtime::Observable<std::string>& state = kbLayoutTypeOf(registry);
  deps.state = &state;
  // Loading comes before the check, since a fresh state is empty and would raise the question even
  // when the core has a type.
  state.set(deps.core->getLocalKbLayoutType().value_or(std::string()));
  if (!kbLayoutChooserNeeded(local, state.get())) co_return;
  runtime::Task<void> shown = showKBLayoutTypeChooser(std::move(local), dialogs, std::move(deps));
  co_await shown;
}

// Both choices must exist before follow runs, because it sets all four buttons. The direct call at
// the end shows the present type without waiting for a change.
KbLayoutTypeChooser::KbLayoutTypeChooser(runtime::Observable<std::string>& state, int width, int height, Setter setter,
                                         std::function<void(runtime::Task<void>)> run, QWidget* parent)
    : QWidget(parent), state_(state), setter_(std::move(setter)), run_(std::move(run)) {
  setObjectName(QStringLiteral("KbLayoutTypeChooser"));
  setFixedSize(width, height);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // Leaves room for the divider of 8: a width of 300 gives 146 + 8 + 146.
  const int each = width / 2 - 4;
  row->addWidget(makeChoice(kKbLayoutIso, each, iso_picture_, iso_mark_), 0, Qt::AlignCenter);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  divider->setFixedWidth(8);
  row->addWidget(divider);
  row->addWidget(makeChoice(kKbLayoutNotIso, each, other_picture_, other_mark_), 0, Qt::AlignCenter);
  follows_ = state_.listen([this](const std::string& type) { follow(type); });
  follow(state_.get());
}

// Hands the two buttons back through the reference parameters, so that follow can reach them
// later.
QWidget* KbLayoutTypeChooser::makeChoice(const char* type, int width, QToolButton*& picture, QRadioButton*& mark) {
  auto* choice = new QWidget(this);
  choice->setFixedWidth(width);
  auto* column = new QVBoxLayout(choice);
  picture = new QToolButton(choice);
  // The type's picture; until the keyboard drawings are among the assets the button shows the type's name.
  picture->setText(QString::fromLatin1(type));
  picture->setFixedWidth(width - 36);
  picture->setCheckable(true);
  column->addWidget(picture, 0, Qt::AlignHCenter);
  mark = new QRadioButton(QString::fromLatin1(type), choice);
  // The mark follows the state only: a press asks the setter and waits for the core's answer.
  mark->setAutoExclusive(false);
  column->addWidget(mark, 0, Qt::AlignHCenter);
  const std::string chosen = type;
  // The clicked signal comes from a user's press and not from setChecked, so follow can set the
  // buttons without calling choose again.
  QObject::connect(picture, &QToolButton::clicked, this, [this, chosen] { choose(chosen); });
  QObject::connect(mark, &QRadioButton::clicked, this, [this, chosen] { choose(chosen); });
  return choice;
}

// A type that is neither of the two, such as "", leaves all the buttons off.
void KbLayoutTypeChooser::follow(const std::string& type) {
  for (const char* t : {kKbLayoutIso, kKbLayoutNotIso}) {
    const bool on = type == t;
    picture(t)->setChecked(on);
    mark(t)->setChecked(on);
  }
}

void KbLayoutTypeChooser::choose(std::string type) {
  // Whatever the press did to the buttons, they show the state until the setter answers.
  follow(state_.get());
  if (!setter_ || !run_) return;
  const std::weak_ptr<bool> alive = alive_;
  runtime::Task<void> choosing = [](KbLayoutTypeChooser* self, std::weak_ptr<bool> guard, Setter setter,
                                    std::string wanted) -> runtime::Task<void> {
    runtime::Task<bool> setting = setter(wanted);
    const bool held = co_await setting;
    // The widget may have been destroyed during the wait. The guard must be tested before self is
    // touched.
    if (guard.expired()) co_return;
    if (held) self->state_.set(wanted);
    // Runs after a refusal too, so the buttons match the state either way.
    self->follow(self->state_.get());
  }(this, alive, setter_, std::move(type));
  run_(std::move(choosing));
}

}  // namespace velmora::ui::desktop::widgets

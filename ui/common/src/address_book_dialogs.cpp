/*
 * Builds the address book dialogs: choosing tags, adding peers to a book, confirming a deletion,
 * editing a note and setting a shared password. Each dialog function hands the overlay manager a
 * builder that describes the dialog afresh whenever setState asks for it, so whatever must survive
 * a rebuild sits in shared state created outside the builder. Buttons start detached coroutines
 * that await the address book or the caller's work and then close the dialog through its controls.
 * The environment and address book are kept as plain pointers in these closures, so both must
 * outlive an open dialog.
 */
#include "velmora/ui/common/address_book_dialogs.hpp"

#include <algorithm>

#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/my_theme.hpp"
#include "velmora/ui/common/toast.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "busy_dialog.hpp"

namespace velmora::ui::common {

namespace {

using Controls = DialogControls<bool>;

// The blue of the book and key marks and the amber of the shared-book warning, drawn whatever the theme.
constexpr Argb kMarkBlue = 0xFF0071FF;
constexpr Argb kWarningAmber = 0xFFFFC107;

Node coloured_icon(std::string symbol, double size, NodeColor colour) {
  IconNode node;
  node.symbol = std::move(symbol);
  node.size = size;
  node.color = colour;
  return node;
}

// Does nothing when the environment has no toasts, so callers need not check first.
void red_notice(DialogEnvironment& env, const std::string& text) {
  if (env.toasts != nullptr) env.toasts->show(text, 0.0, 0.8, true);
}

// Shared by the builder, the chip handlers and the running submit, which is why it is held by
// shared_ptr. The book's tags are read once on opening; only chosen and in_progress change
// afterwards.
struct TagState {
  std::vector<std::string> book_tags;
  std::vector<std::string> chosen;
  bool in_progress = false;
};

// Marks the dialog busy and rebuilds it before waiting, so the progress node shows during the
// work. Without a submit function it closes at once, still with true.
runtime::Task<void> submit_tags(std::shared_ptr<TagState> state, std::function<runtime::Task<void>(std::vector<std::string>)> submit,
                                Controls controls) {
  state->in_progress = true;
  controls.setState();
  if (submit) co_await submit(state->chosen);
  controls.close(true);
}

// The address book answers with an error text or nothing, and nothing means success. The return
// value tells the caller whether to close its dialog; the toast for either outcome has been
// requested by then.
runtime::Task<bool> add_to(DialogEnvironment* env, AddressBookAccess* ab, std::vector<nlohmann::json> peers,
                           std::string name) {
  std::vector<nlohmann::json> payloads;
  for (auto& peer : peers) payloads.push_back(ab_peer_payload(std::move(peer)));
  const std::optional<std::string> error = co_await ab->addPeersTo(std::move(payloads), name);
  if (!error) {
    showToast(env->toasts, env->tr("Successful"));
    co_return true;
  }
  red_notice(*env, *error);
  co_return false;
}

// The target is the raw book name, while typed holds the text of the dropdown's filter field,
// which shows translated names. submit_add compares the two before it adds anything.
struct AddState {
  std::vector<std::string> names;
  std::string target;
  std::shared_ptr<TextController> typed;
  bool in_progress = false;
};

runtime::Task<void> submit_add(DialogEnvironment* env, AddressBookAccess* ab, std::vector<nlohmann::json> peers,
                               std::shared_ptr<AddState> state, Controls controls) {
  // The filter field can be edited without picking an entry, leaving target on the earlier book.
  // If "Work" is the target and the field reads "Wor", the texts differ and nothing is added, so
  // peers do not land in a book the user no longer sees named.
  if (state->typed->text() != ab->translatedName(state->target)) {
    red_notice(*env, "illegal address book name: " + state->typed->text());
    co_return;
  }
  state->in_progress = true;
  controls.setState();
  const bool ok = co_await add_to(env, ab, std::move(peers), state->target);
  if (ok) controls.close(true);
  // After a failure the dialog stays open, so the busy mark has to go before the user can try
  // again.
  state->in_progress = false;
  controls.setState();
}

}  // namespace

// Keeps login secrets of a peer out of what is sent to another book. Erasing a key that is absent
// changes nothing, and a value that is not an object is returned as it came.
nlohmann::json ab_peer_payload(nlohmann::json peer) {
  if (peer.is_object()) {
    peer.erase("password");
    peer.erase("hash");
  }
  return peer;
}

// Returns as soon as the dialog is started; the result reaches the caller only through submit. A
// chosen tag that the book does not list gets no chip, so it cannot be taken off here and is
// submitted with the rest.
void editAbTagDialog(DialogEnvironment& env, OverlayDialogManager& manager, AddressBookAccess& ab,
                     std::vector<std::string> chosen, std::function<runtime::Task<void>(std::vector<std::string>)> submit) {
  auto state = std::make_shared<TagState>();
  state->book_tags = ab.currentTags();
  state->chosen = std::move(chosen);
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, state, submit](Controls& controls) {
    Nodes chips;
    for (const std::string& tag : state->book_tags) {
      ChipNode chip;
      chip.label = tag;
      chip.chosen = std::find(state->chosen.begin(), state->chosen.end(), tag) != state->chosen.end();
      // A tap toggles the tag, and a tag put back goes to the end: from {a, b}, tapping a twice
      // gives {b, a}. The handler outlives this loop, so it holds its own copy of the tag.
      chip.on_tap = [state, tag, controls] {
        auto it = std::find(state->chosen.begin(), state->chosen.end(), tag);
        if (it != state->chosen.end()) {
          state->chosen.erase(it);
        } else {
          state->chosen.push_back(tag);
        }
        controls.setState();
      };
      chips.push_back(chip);
    }
    FlexNode wrap;
    wrap.axis = Axis::horizontal;
    wrap.wrap = true;
    wrap.spacing = 8;
    wrap.run_spacing = 8;
    wrap.children = std::move(chips);
    Nodes content{gap(8), wrap, gap(8)};
    if (state->in_progress) content.push_back(ProgressNode{});
    auto ok = [state, submit, controls] { runtime::start_detached(submit_tags(state, submit, controls)); };
    CustomAlertDialog d;
    d.title = text(e->tr("Edit Tag"));
    d.content = column(std::move(content));
    d.actions = Nodes{dialogButton(*e, "Cancel", [controls] { controls.close(); }, {}, true), dialogButton(*e, "OK", ok)};
    d.onSubmit = ok;
    d.onCancel = [controls] { controls.close(); };
    withhold_while_busy(d, state->in_progress);
    return d;
  }));
}

// With a dialog, the task ends once the dialog has been started, not when the peers are added.
// Only the direct path below waits for the add itself.
runtime::Task<void> addPeersToAbDialog(DialogEnvironment& env, OverlayDialogManager& manager, AddressBookAccess& ab,
                                       std::vector<nlohmann::json> peers) {
  // A single personal book leaves nothing to choose, so the peers go straight in.
  if (ab.bookNames().size() == 1 && ab.currentIsPersonal()) {
    (void)co_await add_to(&env, &ab, std::move(peers), ab.currentName());
    co_return;
  }
  auto state = std::make_shared<AddState>();
  state->names = ab.addressBooksCanWrite();
  state->target = ab.currentName();
  // On the address book tab the current book is no target. With writable books {A, B} and A
  // current, the list becomes {B}; the check further down then finds A missing and moves the
  // target to B.
  if (ab.onAddressBookTab()) std::erase(state->names, ab.currentName());
  if (state->names.empty()) {
    env.debug("no address book to add peers to, should not happen");
    co_return;
  }
  if (std::find(state->names.begin(), state->names.end(), state->target) == state->names.end()) {
    state->target = state->names.front();
  }
  // Starts as the target's shown name, so pressing OK without touching the dropdown passes the
  // check in submit_add.
  state->typed = std::make_shared<TextController>(ab.translatedName(state->target));
  DialogEnvironment* e = &env;
  AddressBookAccess* access = &ab;
  runtime::start_detached(manager.show<bool>([e, access, peers, state](Controls& controls) {
    DropdownNode books;
    for (const std::string& name : state->names) books.entries.emplace_back(access->translatedName(name), name);
    books.selected = state->target;
    books.filter = state->typed;
    // Target and field text change together, which keeps the comparison in submit_add true after a
    // pick.
    books.on_changed = [access, state, controls](const std::string& value) {
      state->target = value;
      state->typed->setText(access->translatedName(value));
      controls.setState();
    };
    Nodes content{books};
    if (state->in_progress) content.push_back(ProgressNode{});
    // Each press passes a copy of the peers, so a second attempt after a failure still has them
    // all.
    auto ok = [e, access, peers, state, controls] {
      runtime::start_detached(submit_add(e, access, peers, state, controls));
    };
    CustomAlertDialog d;
    d.title = row({coloured_icon("book", 20, kMarkBlue), gap(0, 10), text(e->tr("Add to address book"))});
    d.content = column(std::move(content), 8);
    d.actions = Nodes{dialogButton(*e, "Cancel", [controls] { controls.close(); }, "close", true),
                      dialogButton(*e, "OK", ok, "check")};
    d.onSubmit = ok;
    d.onCancel = [controls] { controls.close(); };
    withhold_while_busy(d, state->in_progress);
    return d;
  }));
}

void deleteConfirmDialog(DialogEnvironment& env, OverlayDialogManager& manager, std::function<runtime::Task<void>()> onSubmit,
                         std::string title) {
  DialogEnvironment* e = &env;
  runtime::start_detached(manager.show<bool>([e, onSubmit, title](Controls& controls) {
    auto ok = [onSubmit, controls] {
      // The lambda captures nothing and takes its values as parameters because it is a coroutine:
      // parameters are copied into the coroutine frame, while captures would die with this
      // temporary lambda as soon as the work first suspended.
      runtime::start_detached([](std::function<runtime::Task<void>()> work, Controls c) -> runtime::Task<void> {
        if (work) co_await work();
        c.close(true);
      }(onSubmit, controls));
    };
    CustomAlertDialog d;
    TextNode t;
    t.text = title;
    t.max_lines = 1;
    t.fill = true;  // the rest of the row, cut with an ellipsis when too long
    d.title = row({coloured_icon("trash", 20, ColorRole::red), gap(0, 10), Node(t)});
    d.content = GapNode{};
    d.actions = Nodes{dialogButton(*e, "Cancel", [controls] { controls.close(); }, "close", true),
                      dialogButton(*e, "OK", ok, "check")};
    d.onSubmit = ok;
    d.onCancel = [controls] { controls.close(); };
    return d;
  }));
}

// The controller is created outside the builder, already filled with the stored note, so a rebuild
// keeps what the user has typed.
void editAbPeerNoteDialog(DialogEnvironment& env, OverlayDialogManager& manager, AddressBookAccess& ab, std::string id) {
  auto note = std::make_shared<TextController>(ab.getPeerNote(id));
  auto busy = std::make_shared<bool>(false);
  DialogEnvironment* e = &env;
  AddressBookAccess* access = &ab;
  runtime::start_detached(manager.show<bool>([e, access, note, busy, id](Controls& controls) {
    // The text is read at the moment of the press; later edits do not alter the note being saved.
    // The dialog closes with true whatever changeNote answers.
    auto ok = [access, note, busy, id, controls] {
      runtime::start_detached([](AddressBookAccess* a, std::string peer, std::string text_value, std::shared_ptr<bool> b,
                                 Controls c) -> runtime::Task<void> {
        *b = true;
        c.setState();
        (void)co_await a->changeNote(std::move(peer), std::move(text_value));  // as typed, blanks kept
        c.close(true);
      }(access, id, note->text(), busy, controls));
    };
    FieldNode field;
    field.controller = note;
    field.kind = FieldKind::multi_line;
    field.label = e->tr("Note");
    field.autofocus = true;
    field.min_lines = 1;
    field.max_lines = 3;
    field.max_length = 300;
    Nodes content{field};
    if (*busy) content.push_back(ProgressNode{});
    CustomAlertDialog d;
    d.title = text(e->tr("Edit note"));
    d.content = column(std::move(content));
    d.actions = Nodes{dialogButton(*e, "Cancel", [controls] { controls.close(); }, {}, true), dialogButton(*e, "OK", ok)};
    d.onSubmit = ok;
    d.onCancel = [controls] { controls.close(); };
    withhold_while_busy(d, *busy);
    return d;
  }));
}

namespace {

// The flag empty mirrors the password field and starts true, like the new controller. The
// subscription is the last member and so is destroyed first, before the controller it listens to
// can go.
struct SharedPasswordState {
  std::shared_ptr<TextController> password = std::make_shared<TextController>();
  bool in_progress = false;
  bool empty = true;
  bool show = false;
  bool subscription_bound = false;
  runtime::Subscription subscription;
};

// Used for setting, changing and removing alike. Unlike submit_add, it closes the dialog on
// failure too, with false as the result.
runtime::Task<void> change_shared(DialogEnvironment* env, AddressBookAccess* ab, std::string name, std::string id,
                                  std::string password, std::shared_ptr<SharedPasswordState> state, Controls controls) {
  state->in_progress = true;
  controls.setState();
  const bool ok = co_await ab->changeSharedPassword(std::move(name), std::move(id), std::move(password));
  state->in_progress = false;
  if (ok) showToast(env->toasts, env->tr("Successful"));
  controls.close(ok);
}

}  // namespace

// The current password only decides the title and whether "Remove" is offered; it is not filled
// into the field.
void setSharedAbPasswordDialog(DialogEnvironment& env, OverlayDialogManager& manager, AddressBookAccess& ab,
                               std::string abName, std::string peerId, std::string peerPassword) {
  auto state = std::make_shared<SharedPasswordState>();
  DialogEnvironment* e = &env;
  AddressBookAccess* access = &ab;
  const bool personal = ab.currentIsPersonal();
  runtime::start_detached(manager.show<bool>([e, access, state, abName, peerId, peerPassword,
                                              personal](Controls& controls) {
    // The builder runs again on every rebuild, but the listener must be added only once. It is
    // bound here rather than outside because it needs the controls.
    if (!state->subscription_bound) {
      state->subscription_bound = true;
      std::weak_ptr<SharedPasswordState> weak = state;  // the state owns the listener: no strong reference back
      state->subscription = state->password->listen([weak, controls] {
        auto held = weak.lock();
        if (!held) return;
        const bool empty = held->password->text().empty();
        // Only a change between empty and filled matters to the buttons. Typing "abc" rebuilds
        // once, at "a", and clearing the field rebuilds once more.
        if (empty != held->empty) {
          held->empty = empty;
          controls.setState();
        }
      });
    }
    auto change = [e, access, state, abName, peerId, controls](std::string password) {
      runtime::start_detached(change_shared(e, access, abName, peerId, std::move(password), state, controls));
    };
    FieldNode field;
    field.controller = state->password;
    field.autofocus = true;
    field.obscured = !state->show;
    field.visible = state->show;
    field.plain_entry = true;
    field.toggle_color = MyTheme::lightTheme().colorScheme.primary;
    field.on_toggle_visible = [state, controls] {
      state->show = !state->show;
      controls.setState();
    };
    Nodes content{field};
    // Whether the book is personal was settled on opening, so switching books later does not add
    // or drop the warning.
    if (!personal) {
      TextNode tip;
      tip.text = e->tr("share_warning_tip");
      tip.size = 12;
      content.push_back(gap(10));
      content.push_back(row({coloured_icon("info", 16, kWarningAmber), gap(0, 4), Node(tip)}));
      content.push_back(gap(10));
    }
    if (state->in_progress) content.push_back(ProgressNode{});
    const bool has_password = !peerPassword.empty();
    CustomAlertDialog d;
    d.title = row({coloured_icon("key", 20, kMarkBlue), gap(0, 10),
                   text(e->tr(has_password ? "Change Password" : "Set shared password"))});
    d.content = column(std::move(content));
    Nodes actions{dialogButton(*e, "Cancel", [controls] { controls.close(); }, "close", true)};
    if (has_password) {
      ButtonNode remove;
      remove.label = e->tr("Remove");
      remove.symbol = "trash";
      remove.background = 0xFFF44336;
      remove.on_pressed = [change] { change(""); };  // an empty password removes it
      actions.push_back(remove);
    }
    // Left without a function while the field is empty, for the button and for submitting alike.
    // An empty password means removal, so this keeps OK from removing one by accident; only
    // "Remove" passes the empty text.
    std::function<void()> ok;
    if (!state->empty) ok = [state, change] { change(state->password->text()); };
    actions.push_back(dialogButton(*e, "OK", ok, "check"));
    d.actions = std::move(actions);
    d.onSubmit = ok;
    d.onCancel = [controls] { controls.close(); };
    withhold_while_busy(d, state->in_progress);
    return d;
  }));
}

}  // namespace velmora::ui::common

#include "velmora/ui/common/address_book_page_dialogs.hpp"

#include <QRegularExpression>
#include <QString>
#include <algorithm>

#include "velmora/ui/common/id_format.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/toast.hpp"
#include "velmora/ui/runtime/task_util.hpp"
#include "busy_dialog.hpp"

namespace velmora::ui::common {

namespace {

using Controls = DialogControls<bool>;

constexpr Argb kWarningAmber = 0xFFFFC107;
constexpr int kNoteMaxLength = 300;

void red_notice(DialogEnvironment& env, const std::string& text) {
  if (env.toasts != nullptr) env.toasts->show(text, 0.0, 0.8, true);
}

std::string trimmed(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}

std::string without_spaces(const std::string& id) {
  std::string out;
  for (char c : id) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// A label of at least 100 and its field of at least 200, in one row.
Node labelled(Node label, Node field) {
  BoxNode label_box;
  label_box.width = 100;
  label_box.child = {std::move(label)};
  BoxNode field_box;
  field_box.fill_row = true;
  field_box.child = {std::move(field)};
  return row({label_box, field_box});
}

struct AddTagState {
  std::shared_ptr<TextController> field = std::make_shared<TextController>();
  bool in_progress = false;
};

struct AddIdState {
  std::shared_ptr<TextController> id = std::make_shared<TextController>();
  std::shared_ptr<TextController> alias = std::make_shared<TextController>();
  std::shared_ptr<TextController> password = std::make_shared<TextController>();
  std::shared_ptr<TextController> note = std::make_shared<TextController>();
  std::vector<std::string> tagChoices;
  std::vector<std::string> chosen;
  std::optional<std::string> error;
  bool in_progress = false;
  bool password_shown = false;
  bool shared = false;
};

runtime::Task<void> submit_id(DialogEnvironment* env, AddressBookEdits* ab, std::shared_ptr<AddIdState> state,
                              Controls controls) {
  state->in_progress = true;
  state->error.reset();
  controls.setState();
  const std::string id = without_spaces(state->id->text());
  if (id.empty()) {
    controls.close(false);
    co_return;
  }
  if (ab->idContainByCurrent(id)) {
    state->in_progress = false;
    state->error = env->tr("ID already exists");
    controls.setState();
    co_return;
  }
  // The password goes only to a shared book; the personal book keeps hashes of its own.
  const std::string password = state->shared ? state->password->text() : std::string();
  auto added = ab->addIdToCurrent(id, trimmed(state->alias->text()), password, state->chosen, state->note->text());
  const std::optional<std::string> answer = co_await std::move(added);
  if (!answer) {
    controls.close(true);
    co_return;
  }
  state->in_progress = false;
  state->error = *answer;
  controls.setState();
}

}  // namespace

std::vector<std::string> split_tag_names(const std::string& text) {
  // Qt's \s is ASCII unless Unicode properties are on; names typed with a no-break or ideographic space split too.
  static const QRegularExpression separators(QStringLiteral("[\\s,;\\n]+"),
                                             QRegularExpression::UseUnicodePropertiesOption);
  std::vector<std::string> names;
  for (const QString& part : QString::fromStdString(text).split(separators, Qt::SkipEmptyParts)) {
    names.push_back(part.toStdString());
  }
  return names;
}

std::optional<std::string> reserved_tag_name(const std::vector<std::string>& names, const std::string& translatedUntagged) {
  for (const std::string& reserved : {std::string("Untagged"), translatedUntagged}) {
    if (std::find(names.begin(), names.end(), reserved) != names.end()) return reserved;
  }
  return std::nullopt;
}

std::optional<std::string> tag_rename_error(const std::string& typed, const std::string& oldName,
                                            const std::vector<std::string>& bookTags) {
  if (typed.empty()) return "Can not be empty";
  if (typed != oldName && std::find(bookTags.begin(), bookTags.end(), typed) != bookTags.end()) {
    return "Already exists";
  }
  return std::nullopt;
}

void abAddTagDialog(DialogEnvironment& env, OverlayDialogManager& manager, AddressBookEdits& ab) {
  auto state = std::make_shared<AddTagState>();
  DialogEnvironment* e = &env;
  AddressBookEdits* access = &ab;
  runtime::start_detached(manager.show<bool>([e, access, state](Controls& controls) {
    auto ok = [e, access, state, controls] {
      state->in_progress = true;
      controls.setState();
      const std::string typed = trimmed(state->field->text());
      if (typed.empty()) {
        controls.close(false);
        return;
      }
      const std::vector<std::string> names = split_tag_names(typed);
      if (const auto reserved = reserved_tag_name(names, e->tr("Untagged"))) {
        red_notice(*e, "Tag name cannot be \"" + *reserved + "\"");
        state->in_progress = false;
        controls.setState();
        return;
      }
      access->addTags(names);
      controls.close(true);
    };
    FieldNode field;
    field.controller = state->field;
    field.kind = FieldKind::multi_line;
    field.autofocus = true;
    Nodes content{text(e->tr("whitelist_sep")), gap(8), field, gap(4)};
    if (state->in_progress) content.push_back(ProgressNode{});
    CustomAlertDialog d;
    d.title = text(e->tr("Add Tag"));
    d.content = column(std::move(content));
    d.actions = Nodes{dialogButton(*e, "Cancel", [controls] { controls.close(); }, {}, true), dialogButton(*e, "OK", ok)};
    d.onSubmit = ok;
    d.onCancel = [controls] { controls.close(); };
    return d;
  }));
}

void addIdToCurrentAbDialog(DialogEnvironment& env, OverlayDialogManager& manager, AddressBookEdits& ab) {
  if (ab.isCurrentFull()) return;
  auto state = std::make_shared<AddIdState>();
  state->tagChoices = ab.currentTags();
  state->shared = !ab.currentIsPersonal();
  DialogEnvironment* e = &env;
  AddressBookEdits* access = &ab;
  runtime::start_detached(manager.show<bool>([e, access, state](Controls& controls) {
    auto ok = [e, access, state, controls] { runtime::start_detached(submit_id(e, access, state, controls)); };
    Nodes rows;
    FieldNode id;
    id.controller = state->id;
    id.autofocus = true;
    id.error = state->error.value_or(std::string());
    id.formatter = [](const TextEditingValue& before, const TextEditingValue& after) {
      return IDTextInputFormatter{}.formatEditUpdate(before, after);
    };
    TextNode star;
    star.text = "*";
    star.color = ColorRole::red;
    rows.push_back(labelled(row({Node(star), text("ID")}), id));
    FieldNode alias;
    alias.controller = state->alias;
    rows.push_back(labelled(text(e->tr("Alias")), alias));
    if (state->shared) {
      FieldNode password;
      password.controller = state->password;
      password.obscured = !state->password_shown;
      password.visible = state->password_shown;
      password.plain_entry = true;
      password.on_toggle_visible = [state, controls] {
        state->password_shown = !state->password_shown;
        controls.setState();
      };
      rows.push_back(labelled(text(e->tr("Password")), password));
    }
    FieldNode note;
    note.controller = state->note;
    note.kind = FieldKind::multi_line;
    note.min_lines = 1;
    note.max_lines = 3;
    note.max_length = kNoteMaxLength;
    rows.push_back(labelled(text(e->tr("Note")), note));
    if (!state->tagChoices.empty()) {
      Nodes chips;
      for (const std::string& tag : state->tagChoices) {
        ChipNode chip;
        chip.label = tag;
        chip.chosen = std::find(state->chosen.begin(), state->chosen.end(), tag) != state->chosen.end();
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
      wrap.children = std::move(chips);
      rows.push_back(labelled(text(e->tr("Tags")), wrap));
    }
    if (state->shared) {
      IconNode info;
      info.symbol = "info";
      info.size = 16;
      info.color = kWarningAmber;
      TextNode tip;
      tip.text = e->tr("share_warning_tip");
      tip.size = 12;
      rows.push_back(row({Node(info), gap(0, 4), Node(tip)}));
    }
    if (state->in_progress) rows.push_back(ProgressNode{});
    CustomAlertDialog d;
    d.title = text(e->tr("Add ID"));
    d.content = column(std::move(rows), 8);
    d.actions = Nodes{dialogButton(*e, "Cancel", [controls] { controls.close(); }, {}, true), dialogButton(*e, "OK", ok)};
    d.onSubmit = ok;
    d.onCancel = [controls] { controls.close(); };
    withhold_while_busy(d, state->in_progress);
    return d;
  }));
}

}  // namespace velmora::ui::common

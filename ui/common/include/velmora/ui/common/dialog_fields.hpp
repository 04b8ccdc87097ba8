#pragma once
// The text-entry controls dialogs share: a labelled field with an error line, a password field with a visibility
// toggle, a code field that owns its error line and reports edits, the six-digit two-factor field, the six-character
// e-mail code field. Each is a small state object over a controller its caller owns; `node()` is what the dialog
// shows. UI thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velmora/ui/common/dialog_body.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/common/text_controller.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::common {

struct DialogTextFieldOptions {
  std::string helperText, hintText;
  int maxLength = 0;
  bool obscureText = false;
  std::string prefixSymbol;
  std::string suffixText;
  bool digitsOnly = false;
  bool plainEntry = false;
  bool autofocus = true;
};

// DialogTextField: one field with its title as floating label; the error text, when given, under it.
Node DialogTextField(const std::shared_ptr<TextController>& controller, const std::optional<std::string>& errorText,
                     const std::string& title, DialogTextFieldOptions options = {});

class PasswordInput {
 public:
  // `title` and `hint` are translation keys ("Password" and "Enter your password" by default).
  PasswordInput(std::shared_ptr<TextController> controller, bool autoFocus, std::string title = "Password",
                std::string hint = "Enter your password");
  // Flips visible and redraws through `redraw`.
  void toggleVisible();
  bool visible() const { return visible_; }
  Node node(const DialogEnvironment& env, const std::optional<std::string>& errorText,
            std::function<void()> redraw) const;
  const std::shared_ptr<TextController>& controller() const { return controller_; }

 private:
  std::shared_ptr<TextController> controller_;
  bool auto_focus_;
  std::string title_, hint_;
  bool visible_ = false;  // hidden every time the field is made
};

// The change callback of a code field: a redraw function and the field's own error holder.
using CodeFieldChange = std::function<void(const std::function<void()>& redraw, std::optional<std::string>& error)>;

class DialogVerificationCodeField {
 public:
  DialogVerificationCodeField(std::shared_ptr<TextController> controller, std::string label, CodeFieldChange onChanged,
                              std::function<void()> redraw);
  // The error shown: the caller's when given, else the field's own.
  std::optional<std::string> shownError(const std::optional<std::string>& callerError) const;
  std::optional<std::string>& error() { return error_; }
  const std::shared_ptr<TextController>& controller() const { return controller_; }
  const std::string& label() const { return label_; }

 private:
  void changed();

  std::shared_ptr<TextController> controller_;
  std::string label_;
  CodeFieldChange on_changed_;
  std::function<void()> redraw_;
  std::optional<std::string> error_;
  std::string last_seen_;
  runtime::Subscription subscription_;
};

// Dialog2FaField: six digits; the formatter drops everything but 0-9.
class Dialog2FaField {
 public:
  Dialog2FaField(const DialogEnvironment& env, std::shared_ptr<TextController> controller,
                 std::function<void()> onChanged, std::function<void()> redraw,
                 std::function<void()> readyCallback = {}, std::string title = {});
  static bool isAllDigits(std::string_view text);
  // Exactly 6 characters, all digits.
  bool isReady() const;
  std::string text() const { return controller_->text(); }
  Node node(const std::optional<std::string>& errorText) const;
  std::optional<std::string> ownError() const { return code_field_->shownError(std::nullopt); }

 private:
  std::shared_ptr<TextController> controller_;
  std::string title_;
  std::string error_message_;
  std::unique_ptr<DialogVerificationCodeField> code_field_;
};

class DialogEmailCodeField {
 public:
  DialogEmailCodeField(const DialogEnvironment& env, std::shared_ptr<TextController> controller,
                       std::function<void()> onChanged, std::function<void()> readyCallback,
                       std::function<void()> redraw);
  bool isReady() const;
  std::string text() const { return controller_->text(); }
  Node node(const std::optional<std::string>& errorText) const;
  std::optional<std::string> ownError() const { return code_field_->shownError(std::nullopt); }

 private:
  std::shared_ptr<TextController> controller_;
  std::string label_, help_;
  std::string error_message_;
  std::unique_ptr<DialogVerificationCodeField> code_field_;
};

// Keeps only the digits 0-9 of an edit (the two-factor field's formatter); the cursor moves with the kept text.
TextEditingValue digits_only(const TextEditingValue& old_value, const TextEditingValue& new_value);

}  // namespace velmora::ui::common

/*
 * Builds the input fields of dialogs and checks verification codes while they are typed. A text
 * controller notifies DialogVerificationCodeField, which drops changes that are blanks only and
 * passes the rest to a callback supplied by the two-factor or email field. That callback judges
 * the length, writes or clears the shared error, asks for a redraw, and reports a complete code.
 * The error shows up the next time node() builds the field, unless the caller passes one of its
 * own.
 */
#include "velmora/ui/common/dialog_fields.hpp"

#include <algorithm>

#include "velmora/ui/common/security_dialogs.hpp"
#include "velmora/ui/common/validation_rules.hpp"

namespace velmora::ui::common {

Node DialogTextField(const std::shared_ptr<TextController>& controller, const std::optional<std::string>& errorText,
                     const std::string& title, DialogTextFieldOptions options) {
  FieldNode field;
  field.controller = controller;
  field.label = title;
  field.hint = options.hintText;
  field.helper = options.helperText;
  field.error = errorText.value_or("");
  field.obscured = options.obscureText;
  field.autofocus = options.autofocus;
  field.max_length = options.maxLength;
  field.prefix_symbol = options.prefixSymbol;
  field.suffix_text = options.suffixText;
  field.digits_keyboard = options.digitsOnly;
  field.plain_entry = options.plainEntry || options.obscureText;
  // The formatter rewrites the typed value, whereas digits_keyboard is a separate setting of the
  // field; digitsOnly turns on both.
  if (options.digitsOnly) field.formatter = digits_only;
  return field;
}

PasswordInput::PasswordInput(std::shared_ptr<TextController> controller, bool autoFocus, std::string title,
                             std::string hint)
    : controller_(std::move(controller)), auto_focus_(autoFocus), title_(std::move(title)), hint_(std::move(hint)) {}

void PasswordInput::toggleVisible() { visible_ = !visible_; }

// The field is a snapshot of visible_, so a toggle appears on screen only after redraw has led to
// another call of this method.
Node PasswordInput::node(const DialogEnvironment& env, const std::optional<std::string>& errorText,
                         std::function<void()> redraw) const {
  FieldNode field;
  field.controller = controller_;
  field.label = env.tr(title_);
  field.hint = env.tr(hint_);
  field.error = errorText.value_or("");
  field.prefix_symbol = "lock";
  field.obscured = !visible_;
  field.visible = visible_;
  field.plain_entry = true;
  field.autofocus = auto_focus_;
  // The toggle changes state although node() is const. The closure keeps a bare pointer, so this
  // PasswordInput must outlive the field it returns and must not be moved meanwhile.
  auto* self = const_cast<PasswordInput*>(this);
  field.on_toggle_visible = [self, redraw = std::move(redraw)] {
    self->toggleVisible();
    if (redraw) redraw();
  };
  return field;
}

DialogVerificationCodeField::DialogVerificationCodeField(std::shared_ptr<TextController> controller, std::string label,
                                                         CodeFieldChange onChanged, std::function<void()> redraw)
    : controller_(std::move(controller)),
      label_(std::move(label)),
      on_changed_(std::move(onChanged)),
      redraw_(std::move(redraw)) {
  // The listener captures this, so the object must stay at its address while subscribed; the
  // owners below hold it by unique_ptr, which lets them move without moving it.
  subscription_ = controller_->listen([this] { changed(); });
}

void DialogVerificationCodeField::changed() {
  // Blanks added around the code are no edit, whichever blank: an input method's full-width space or a pasted
  // no-break space as much as an ASCII one (the same trim the two-factor code gets when it is sent).
  const std::string now = trim_typed_text(controller_->text());
  if (now == last_seen_) return;
  // The callback receives error_ by reference and decides about it; shownError reads the result
  // later.
  if (on_changed_) on_changed_(redraw_, error_);
  last_seen_ = now;
}

// The caller's error wins over the one found while typing, even when it is an empty string,
// because only its presence is tested.
std::optional<std::string> DialogVerificationCodeField::shownError(const std::optional<std::string>& callerError) const {
  return callerError ? callerError : error_;
}

// True for empty text as well, so isReady tests the length too.
bool Dialog2FaField::isAllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Dialog2FaField::Dialog2FaField(const DialogEnvironment& env, std::shared_ptr<TextController> controller,
                               std::function<void()> onChanged, std::function<void()> redraw,
                               std::function<void()> readyCallback, std::string title)
    : controller_(std::move(controller)),
      title_(title.empty() ? env.tr("2FA code") : std::move(title)),
      error_message_(env.tr("2FA code must be 6 digits.")) {
  // The callback gets its own copies of the message and the controller pointer, so it does not
  // reach back into this Dialog2FaField.
  const std::string message = error_message_;
  auto field = controller_;
  code_field_ = std::make_unique<DialogVerificationCodeField>(
      controller_, title_,
      [onChanged = std::move(onChanged), readyCallback = std::move(readyCallback), message, field](
          const std::function<void()>& redraw_fn, std::optional<std::string>& error) {
        // Runs before the code is judged, so the caller hears of invalid input too.
        if (onChanged) onChanged();
        const std::string& code = field->text();
        // Counting bytes is enough here, since a character outside ASCII fails the digit test
        // anyway. "12a" is an error at once, without waiting for six characters, and so is
        // "1234567"; "123" is merely unfinished.
        if (code.size() > 6 || !isAllDigits(code)) {
          error = message;
          if (redraw_fn) redraw_fn();
          return;
        }
        if (code.size() == 6) {
          if (readyCallback) readyCallback();
          return;
        }
        // A short code of digits is no error, so an earlier message is taken away. Without the
        // test, each keystroke would cause a redraw.
        if (error) {
          error.reset();
          if (redraw_fn) redraw_fn();
        }
      },
      std::move(redraw));
}

bool Dialog2FaField::isReady() const {
  const std::string& code = controller_->text();
  return code.size() == 6 && isAllDigits(code);
}

Node Dialog2FaField::node(const std::optional<std::string>& errorText) const {
  DialogTextFieldOptions options;
  options.digitsOnly = true;
  return DialogTextField(controller_, code_field_->shownError(errorText), title_, options);
}

DialogEmailCodeField::DialogEmailCodeField(const DialogEnvironment& env, std::shared_ptr<TextController> controller,
                                           std::function<void()> onChanged, std::function<void()> readyCallback,
                                           std::function<void()> redraw)
    : controller_(std::move(controller)),
      label_(env.tr("Verification code")),
      help_(env.tr("verification_tip")),
      error_message_(env.tr("Email verification code must be 6 characters.")) {
  const std::string message = error_message_;
  auto field = controller_;
  code_field_ = std::make_unique<DialogVerificationCodeField>(
      controller_, label_,
      [onChanged = std::move(onChanged), readyCallback = std::move(readyCallback), message, field](
          const std::function<void()>& redraw_fn, std::optional<std::string>& error) {
        if (onChanged) onChanged();
        // Counted in characters as typed, not in bytes: "é" is one of the six.
        const std::size_t length = utf16_length(field->text());
        // Unlike the two-factor code, letters are allowed, so length is the whole test: seven
        // units set the error, six report ready, fewer clear an old error.
        if (length > 6) {
          error = message;
          if (redraw_fn) redraw_fn();
        } else if (length == 6) {
          if (readyCallback) readyCallback();
        } else if (error) {
          error.reset();
          if (redraw_fn) redraw_fn();
        }
      },
      std::move(redraw));
}

bool DialogEmailCodeField::isReady() const { return utf16_length(controller_->text()) == 6; }

Node DialogEmailCodeField::node(const std::optional<std::string>& errorText) const {
  DialogTextFieldOptions options;
  options.helperText = help_;
  options.plainEntry = true;
  return DialogTextField(controller_, code_field_->shownError(errorText), label_, options);
}

// Filters the new value whatever the old one was, so pasted text is cleaned like typed text:
// "12a34" becomes "1234".
TextEditingValue digits_only(const TextEditingValue&, const TextEditingValue& new_value) {
  TextEditingValue out;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < new_value.text.size(); ++i) {
    const char c = new_value.text[i];
    if (c >= '0' && c <= '9') {
      out.text.push_back(c);
      // Counts the digits kept in front of the old cursor, so it stays beside the same digit: in
      // "12a34" a cursor at 3 moves to 2. A selection collapses to that point.
      if (i < new_value.selection_extent) ++cursor;
    }
  }
  out.selection_base = out.selection_extent = cursor;
  return out;
}

}  // namespace velmora::ui::common

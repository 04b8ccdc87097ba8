#pragma once
// The set-password dialog's logic: the permanent password is checked against four rules while it is typed (a
// digit, an upper-case and a lower-case letter, at least 8 UTF-16 code units), asked for twice, trimmed of
// surrounding white space and handed to the core, which stores it; "Remove" stores the empty text. The password is
// never logged. UI thread only.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmora/ui/common/validation_rules.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

enum class PasswordRule { digit, uppercase, lowercase, minCharacters };
inline constexpr std::size_t kMinPasswordLength = 8;

// The rule's name before translation ("digit", "uppercase", "lowercase", "length>=8").
std::string passwordRuleName(PasswordRule rule);
// The shared rules, in rule order, named through `translate`.
std::vector<std::unique_ptr<common::ValidationRule>> passwordRules(
    const std::function<std::string(const std::string&)>& translate);

class SetPasswordForm {
 public:
  struct Deps {
    // The core's "true"/other answers and its store (the empty text removes the password).
    std::function<runtime::Task<std::string>(const std::string& key)> getCommon;
    std::function<std::size_t()> maxEncryptLen;
    std::function<runtime::Task<bool>(const std::string& password)> setPermanentPassword;
    std::function<std::string(const std::string&)> translate;
  };

  explicit SetPasswordForm(Deps deps);

  // Reads the core's state (the opening's steps); the form is ready when it ends.
  runtime::Task<void> open();

  bool localPasswordSet() const { return localPasswordSet_; }
  bool presetPasswordSet() const { return presetPasswordSet_; }
  std::size_t maxLength() const { return maxLength_; }
  const std::string& tipText() const { return tipText_; }
  bool canSubmit() const { return canSubmit_; }
  const std::string& passwordError() const { return passwordError_; }
  const std::string& confirmError() const { return confirmError_; }
  // The rules the typed password passes, in rule order (the chips' colours).
  std::vector<bool> rulesPassed() const;
  const std::vector<std::unique_ptr<common::ValidationRule>>& rules() const { return rules_; }
  runtime::Observable<std::string> typedPassword{std::string()};

  void setPassword(std::string text);
  void setConfirmation(std::string text);
  // OK: true when the core stored the password (the dialog then closes; `notEmpty` ran for a non-empty one).
  runtime::Task<bool> submit(std::function<void()> notEmpty = {});
  // Remove: true when the core removed the password.
  runtime::Task<bool> remove();

 private:
  std::string tr(const std::string& key) const { return deps_.translate ? deps_.translate(key) : key; }
  std::string prompt(const std::string& what) const { return tr("Prompt") + ": " + what; }
  void updateCanSubmit();

  Deps deps_;
  std::vector<std::unique_ptr<common::ValidationRule>> rules_;
  std::string password_, confirmation_;
  bool localPasswordSet_ = false;
  bool presetPasswordSet_ = false;
  std::size_t maxLength_ = 0;
  std::string tipText_;
  bool canSubmit_ = false;
  std::string passwordError_, confirmError_;
};

}  // namespace velmora::ui::models

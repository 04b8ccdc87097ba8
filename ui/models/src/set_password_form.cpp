#include "velmora/ui/models/set_password_form.hpp"


namespace velmora::ui::models {

std::string passwordRuleName(PasswordRule rule) {
  switch (rule) {
    case PasswordRule::digit: return "digit";
    case PasswordRule::uppercase: return "uppercase";
    case PasswordRule::lowercase: return "lowercase";
    case PasswordRule::minCharacters: break;
  }
  return "length>=" + std::to_string(kMinPasswordLength);
}

std::vector<std::unique_ptr<common::ValidationRule>> passwordRules(
    const std::function<std::string(const std::string&)>& translate) {
  auto tr = [&](PasswordRule rule) {
    const std::string key = passwordRuleName(rule);
    return translate ? translate(key) : key;
  };
  std::vector<std::unique_ptr<common::ValidationRule>> rules;
  rules.push_back(std::make_unique<common::DigitValidationRule>(tr(PasswordRule::digit)));
  rules.push_back(std::make_unique<common::UppercaseValidationRule>(tr(PasswordRule::uppercase)));
  rules.push_back(std::make_unique<common::LowercaseValidationRule>(tr(PasswordRule::lowercase)));
  rules.push_back(std::make_unique<common::MinCharactersValidationRule>(tr(PasswordRule::minCharacters),
                                                                       static_cast<int>(kMinPasswordLength)));
  return rules;
}

SetPasswordForm::SetPasswordForm(Deps deps) : deps_(std::move(deps)), rules_(passwordRules(deps_.translate)) {}

runtime::Task<void> SetPasswordForm::open() {
  auto local = deps_.getCommon("local-permanent-password-set");
  const std::string local_answer = co_await local;
  localPasswordSet_ = local_answer == "true";
  auto preset = deps_.getCommon("permanent-password-set");
  const std::string preset_answer = co_await preset;
  presetPasswordSet_ = preset_answer == "true" && !localPasswordSet_;
  maxLength_ = deps_.maxEncryptLen ? deps_.maxEncryptLen() : 0;
  if (localPasswordSet_) {
    tipText_ = tr("password-hidden-tip");
  } else if (presetPasswordSet_) {
    tipText_ = tr("preset-password-in-use-tip");
  } else {
    tipText_.clear();
  }
}

std::vector<bool> SetPasswordForm::rulesPassed() const {
  std::vector<bool> out;
  for (const auto& rule : rules_) out.push_back(rule->validate(typedPassword.get()));
  return out;
}

void SetPasswordForm::updateCanSubmit() {
  canSubmit_ = !common::trim_typed_text(password_).empty() || !common::trim_typed_text(confirmation_).empty();
}

void SetPasswordForm::setPassword(std::string text) {
  password_ = std::move(text);
  typedPassword.set(common::trim_typed_text(password_));
  passwordError_.clear();
  updateCanSubmit();
}

void SetPasswordForm::setConfirmation(std::string text) {
  confirmation_ = std::move(text);
  confirmError_.clear();
  updateCanSubmit();
}

runtime::Task<bool> SetPasswordForm::submit(std::function<void()> notEmpty) {
  if (!canSubmit_) co_return false;
  passwordError_.clear();
  confirmError_.clear();
  const std::string password = common::trim_typed_text(password_);
  if (!password.empty()) {
    const std::string failed = common::failed_rule_names(rules_, password);
    if (!failed.empty()) {
      passwordError_ = prompt(failed);
      co_return false;
    }
  }
  if (common::trim_typed_text(confirmation_) != password) {
    confirmError_ = prompt(tr("The confirmation is not identical."));
    co_return false;
  }
  auto stored = deps_.setPermanentPassword(password);
  const bool ok = co_await stored;
  if (!ok) {
    passwordError_ = prompt(tr("Failed"));
    co_return false;
  }
  if (!password.empty() && notEmpty) notEmpty();
  co_return true;
}

runtime::Task<bool> SetPasswordForm::remove() {
  passwordError_.clear();
  confirmError_.clear();
  auto removed = deps_.setPermanentPassword(std::string());
  const bool ok = co_await removed;
  if (!ok) passwordError_ = prompt(tr("Failed"));
  co_return ok;
}

}  // namespace velmora::ui::models

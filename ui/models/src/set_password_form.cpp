#include "velmora/ui/models/set_password_form.hpp"

#include <QList>
#include <QString>

namespace velmora::ui::models {

namespace {

QString utf16(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Each code point's own upper and lower case (full mappings: "ß" upper-cases to "SS").
bool any_code_point(const std::string& text, bool upper) {
  for (char32_t c : utf16(text).toUcs4()) {
    const QString one = QString::fromUcs4(&c, 1);
    const QString same = upper ? one.toUpper() : one.toLower();
    const QString other = upper ? one.toLower() : one.toUpper();
    if (one == same && one != other) return true;
  }
  return false;
}

}  // namespace

bool passesPasswordRule(PasswordRule rule, const std::string& text) {
  switch (rule) {
    case PasswordRule::digit: return text.find_first_of("0123456789") != std::string::npos;
    case PasswordRule::uppercase: return any_code_point(text, true);
    case PasswordRule::lowercase: return any_code_point(text, false);
    case PasswordRule::minCharacters: break;
  }
  return static_cast<std::size_t>(utf16(text).size()) >= kMinPasswordLength;
}

std::string passwordRuleName(PasswordRule rule) {
  switch (rule) {
    case PasswordRule::digit: return "digit";
    case PasswordRule::uppercase: return "uppercase";
    case PasswordRule::lowercase: return "lowercase";
    case PasswordRule::minCharacters: break;
  }
  return "length>=" + std::to_string(kMinPasswordLength);
}

std::string trimPassword(const std::string& text) { return utf16(text).trimmed().toStdString(); }

SetPasswordForm::SetPasswordForm(Deps deps) : deps_(std::move(deps)) {}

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
  for (PasswordRule rule : kPasswordRules) out.push_back(passesPasswordRule(rule, typedPassword.get()));
  return out;
}

void SetPasswordForm::updateCanSubmit() {
  canSubmit_ = !trimPassword(password_).empty() || !trimPassword(confirmation_).empty();
}

void SetPasswordForm::setPassword(std::string text) {
  password_ = std::move(text);
  typedPassword.set(trimPassword(password_));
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
  const std::string password = trimPassword(password_);
  if (!password.empty()) {
    std::string failed;
    for (PasswordRule rule : kPasswordRules) {
      if (passesPasswordRule(rule, password)) continue;
      if (!failed.empty()) failed += ", ";
      failed += tr(passwordRuleName(rule));
    }
    if (!failed.empty()) {
      passwordError_ = prompt(failed);
      co_return false;
    }
  }
  if (trimPassword(confirmation_) != password) {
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

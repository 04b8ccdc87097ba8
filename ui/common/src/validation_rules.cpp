#include "velmora/ui/common/validation_rules.hpp"

#include <QRegularExpression>
#include <QString>

#include "velmora/base/trim.hpp"

namespace velmora::ui::common {

namespace {

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

bool is_upper(char32_t c) {
  const QString s = QString::fromUcs4(&c, 1);
  return s.toUpper() == s && s.toLower() != s;
}

bool is_lower(char32_t c) {
  const QString s = QString::fromUcs4(&c, 1);
  return s.toLower() == s && s.toUpper() != s;
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::size_t utf16_length(std::string_view utf8_text) { return static_cast<std::size_t>(qt_text(utf8_text).size()); }

std::string ecmascript_to_pcre(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out.push_back(c);
      out.push_back(pattern[++i]);
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out.push_back(c);
    } else if (c == '[') {
      in_class = true;
      out.push_back(c);
    } else if (c == '$') {
      out += "\\z";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string trim_typed_text(std::string_view text) {
  return std::string(velmora::trim_unicode_whitespace(text, velmora::UnicodeSpace::WhiteSpaceAndBom));
}

bool is_js_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

struct RegexValidationRule::Compiled {
  QRegularExpression regex;
};

RegexValidationRule::RegexValidationRule(std::string name, std::string pattern)
    : ValidationRule(std::move(name)),
      compiled_(std::make_unique<Compiled>(Compiled{QRegularExpression(QString::fromStdString(ecmascript_to_pcre(pattern)))})) {}

RegexValidationRule::~RegexValidationRule() = default;

bool RegexValidationRule::validate(std::string_view value) const {
  if (value.empty()) return false;
  return compiled_->regex.match(qt_text(value)).hasMatch();
}

std::string length_range_name(std::string translated_template, int min, int max) {
  replace_all(translated_template, "%min%", std::to_string(min));
  replace_all(translated_template, "%max%", std::to_string(max));
  return translated_template;
}

LengthRangeValidationRule::LengthRangeValidationRule(std::string translated_template, int min, int max)
    : ValidationRule(length_range_name(std::move(translated_template), min, max)), min_(min), max_(max) {}

bool LengthRangeValidationRule::validate(std::string_view value) const {
  const auto length = static_cast<int>(utf16_length(value));
  return min_ <= length && length <= max_;
}

bool DigitValidationRule::validate(std::string_view value) const {
  return value.find_first_of("0123456789") != std::string_view::npos;
}

bool LowercaseValidationRule::validate(std::string_view value) const {
  for (char32_t c : qt_text(value).toUcs4()) {
    if (is_lower(c)) return true;
  }
  return false;
}

bool UppercaseValidationRule::validate(std::string_view value) const {
  for (char32_t c : qt_text(value).toUcs4()) {
    if (is_upper(c)) return true;
  }
  return false;
}

Node rule_chip(const ValidationRule& rule, std::string_view value) {
  const bool ok = rule.validate(value);
  ChipNode chip;
  chip.label = rule.name();
  chip.foreground = ok ? kRulePassText : kRuleFailText;
  chip.background = ok ? kRulePassBackground : kRuleFailBackground;
  return chip;
}

std::string failed_rule_names(const std::vector<std::unique_ptr<ValidationRule>>& rules, std::string_view value) {
  std::string out;
  for (const auto& rule : rules) {
    if (rule->validate(value)) continue;
    if (!out.empty()) out += ", ";
    out += rule->name();
  }
  return out;
}

}  // namespace velmora::ui::common

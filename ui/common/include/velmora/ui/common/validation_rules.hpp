#pragma once
// Named rules a typed text must satisfy, shown as chips under a field and listed when a text is refused. Lengths
// count UTF-16 code units; "character" means a code point.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/ui/common/colors.hpp"
#include "velmora/ui/common/dialog_body.hpp"

namespace velmora::ui::common {

std::size_t utf16_length(std::string_view utf8_text);

class ValidationRule {
 public:
  explicit ValidationRule(std::string name) : name_(std::move(name)) {}
  virtual ~ValidationRule() = default;
  // The text shown to the user (already translated).
  const std::string& name() const { return name_; }
  virtual bool validate(std::string_view value) const = 0;

 private:
  std::string name_;
};

// True when the value is not empty and the expression (ECMAScript syntax, no multi-line mode) matches somewhere.
class RegexValidationRule final : public ValidationRule {
 public:
  RegexValidationRule(std::string name, std::string pattern);
  ~RegexValidationRule() override;
  bool validate(std::string_view value) const override;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

class LengthRangeValidationRule final : public ValidationRule {
 public:
  // `name` is translate("length %min% to %max%") with the two numbers put in by the caller's translate.
  LengthRangeValidationRule(std::string translated_template, int min, int max);
  bool validate(std::string_view value) const override;

 private:
  int min_, max_;
};

class MinCharactersValidationRule final : public ValidationRule {
 public:
  MinCharactersValidationRule(std::string name, int min) : ValidationRule(std::move(name)), min_(min) {}
  bool validate(std::string_view value) const override { return static_cast<int>(utf16_length(value)) >= min_; }

 private:
  int min_;
};

class DigitValidationRule final : public ValidationRule {
 public:
  using ValidationRule::ValidationRule;
  bool validate(std::string_view value) const override;
};

class LowercaseValidationRule final : public ValidationRule {
 public:
  using ValidationRule::ValidationRule;
  bool validate(std::string_view value) const override;
};

class UppercaseValidationRule final : public ValidationRule {
 public:
  using ValidationRule::ValidationRule;
  bool validate(std::string_view value) const override;
};

// "%min%" and "%max%" of a translated template replaced by the numbers.
std::string length_range_name(std::string translated_template, int min, int max);

// The chip of a rule for the current text: green when it holds, pink when it does not.
Node rule_chip(const ValidationRule& rule, std::string_view value);
inline constexpr Argb kRulePassText = 0xFF0A9471, kRulePassBackground = 0xFFD0F7ED;
inline constexpr Argb kRuleFailText = 0xFFC6569D, kRuleFailBackground = 0xFFF7CDE8;

// The names of the rules the value breaks, in rule order, joined by ", " (empty when it breaks none).
std::string failed_rule_names(const std::vector<std::unique_ptr<ValidationRule>>& rules, std::string_view value);

// A JavaScript-syntax pattern as PCRE reads it with the same meaning: "$" outside a class is "\z" (PCRE's "$" also
// matches before a final line break, JavaScript's does not without multi-line mode).
std::string ecmascript_to_pcre(std::string_view pattern);

// Whether JavaScript's "\s" matches the code point: its white space and line terminators, Unicode's spaces among
// them (no-break space, the ideographic space of CJK text, the byte-order mark).
bool is_js_space(char32_t c);

// A text a person typed or pasted into a field, without white space at either end: Unicode's white space and the
// byte-order mark that pasting brings along (the trim every dialog applies before it checks or sends a value).
std::string trim_typed_text(std::string_view text);

}  // namespace velmora::ui::common

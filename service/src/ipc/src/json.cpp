#include "service/ipc/json.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "velmora/base/decode_messages.hpp"
#include "velmora/base/float_text.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/quoted_text.hpp"
#include "velmora/base/utf8.hpp"

namespace service::ipc::json {

namespace {

constexpr int kDepthLimit = 128;  // the 128th nested container is refused

// JSON numbers have a "." whatever the process's locale. The app takes the user's locale at start (its UI toolkit
// does) and serves its main channel with this reader, where a comma locale would read "10.5" as 10.
locale_t c_numeric_locale() {
  static const locale_t locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  velmora::Result<Value, Error> run() {
    Value v;
    VELMORA_TRY_VOID(parse_value(v, kDepthLimit));
    skip_ws();
    if (pos_ < text_.size()) {
      advance();
      return velmora::err(error_at(ErrorKind::TrailingCharacters, "trailing characters", where()));
    }
    return v;
  }

 private:
  Position where() const { return Position{line_, column_}; }

  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  velmora::Unexpected<Error> fail(std::string_view text) { return velmora::err(syntax_error(text, where())); }

  velmora::Result<void, Error> parse_value(Value& out, int depth) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    char c = peek();
    switch (c) {
      case 'n': {
        VELMORA_TRY_VOID(literal("null"));
        out.kind = Kind::Null;
        break;
      }
      case 't': {
        VELMORA_TRY_VOID(literal("true"));
        out.kind = Kind::Bool;
        out.boolean = true;
        break;
      }
      case 'f': {
        VELMORA_TRY_VOID(literal("false"));
        out.kind = Kind::Bool;
        out.boolean = false;
        break;
      }
      case '"': {
        out.kind = Kind::String;
        VELMORA_TRY_VOID(parse_string(out.text));
        break;
      }
      case '[': {
        VELMORA_TRY_VOID(parse_array(out, depth));
        break;
      }
      case '{': {
        VELMORA_TRY_VOID(parse_object(out, depth));
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          VELMORA_TRY_VOID(parse_number(out));
        } else {
          advance();
          return fail("expected value");
        }
    }
    out.end = where();
    return {};
  }

  velmora::Result<void, Error> literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != expected) {
        advance();
        return fail("expected ident");
      }
      advance();
    }
    return {};
  }

  velmora::Result<void, Error> parse_number(Value& out) {
    size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      advance();
      return fail("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    if (!is_float) {
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (r.ec == std::errc()) {
          out.kind = Kind::Signed;
          out.signed_value = v;
          return {};
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (r.ec == std::errc()) {
          out.kind = Kind::Unsigned;
          out.unsigned_value = v;
          return {};
        }
      }
      // Beyond 64 bits: read as a floating-point number, as the value is no integer of any kind we hold.
    }
    std::string copy(digits);
    double d = ::strtod_l(copy.c_str(), nullptr, c_numeric_locale());
    if (!std::isfinite(d)) return fail("number out of range");
    out.kind = Kind::Float;
    out.float_value = d;
    return {};
  }

  velmora::Result<uint32_t, Error> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      const int digit = velmora::hex_value(peek());
      advance();
      if (digit < 0) return fail("invalid escape");
      v = v << 4 | static_cast<uint32_t>(digit);
    }
    return v;
  }

  velmora::Result<void, Error> parse_string(std::string& out) {
    advance();  // opening quote
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        advance();
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        // A run of plain bytes is taken at once; none of them is a line break, so only the column moves.
        size_t end = pos_ + 1;
        while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' &&
               static_cast<unsigned char>(text_[end]) >= 0x20) {
          ++end;
        }
        out.append(text_.data() + pos_, end - pos_);
        column_ += static_cast<uint32_t>(end - pos_);
        pos_ = end;
        continue;
      }
      advance();
      if (at_end()) return fail("EOF while parsing a string");
      char e = peek();
      advance();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          VELMORA_TRY(uint32_t cp, hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fail("unexpected end of hex escape");
            }
            advance();
            advance();
            VELMORA_TRY(uint32_t low, hex4());
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          velmora::append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  velmora::Result<void, Error> parse_array(Value& out, int depth) {
    if (--depth == 0) return fail("recursion limit exceeded");
    out.kind = Kind::Array;
    advance();
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      return {};
    }
    for (;;) {
      Value item;
      VELMORA_TRY_VOID(parse_value(item, depth));
      out.items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      char c = peek();
      advance();
      if (c == ']') return {};
      if (c != ',') return fail("expected `,` or `]`");
      skip_ws();
      if (!at_end() && peek() == ']') {
        advance();
        return fail("trailing comma");
      }
    }
  }

  velmora::Result<void, Error> parse_object(Value& out, int depth) {
    if (--depth == 0) return fail("recursion limit exceeded");
    out.kind = Kind::Object;
    advance();
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      return {};
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        return fail("key must be a string");
      }
      std::string key;
      VELMORA_TRY_VOID(parse_string(key));
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') {
        advance();
        return fail("expected `:`");
      }
      advance();
      Value member;
      VELMORA_TRY_VOID(parse_value(member, depth));
      out.members.emplace_back(std::move(key), std::move(member));
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      char c = peek();
      advance();
      if (c == '}') return {};
      if (c != ',') return fail("expected `,` or `}`");
      skip_ws();
      if (!at_end() && peek() == '}') {
        advance();
        return fail("trailing comma");
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 0;
};

std::string with_position(std::string text, Position where) {
  return text + " at line " + std::to_string(where.line) + " column " + std::to_string(where.column);
}

}  // namespace

velmora::Result<Value, Error> parse(std::string_view text) { return Parser(text).run(); }

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return std::string(velmora::kFoundNull);
    case Kind::Bool:
      return velmora::found_boolean(v.boolean);
    case Kind::Unsigned:
      return velmora::found_unsigned(v.unsigned_value);
    case Kind::Signed:
      return velmora::found_integer(v.signed_value);
    case Kind::Float:
      // The reader holds finite numbers only, which the compact form writes as std::to_chars does.
      return velmora::found_float(v.float_value);
    case Kind::String:
      return velmora::found_string(v.text);
    case Kind::Array:
      return std::string(velmora::kFoundSequence);
    case Kind::Object:
      return std::string(velmora::kFoundMap);
  }
  return "value";
}

Error error_at(ErrorKind kind, std::string text, Position where) {
  return Error{kind, with_position(std::move(text), where)};
}

Error invalid_type(const Value& found, std::string_view expected) {
  return invalid_type_text(describe(found), expected, found.end);
}

Error invalid_type_text(std::string_view found, std::string_view expected, Position where) {
  return error_at(ErrorKind::InvalidType, velmora::invalid_type(found, expected), where);
}

Error invalid_value(const Value& found, std::string_view expected) {
  return error_at(ErrorKind::InvalidValue, velmora::invalid_value(describe(found), expected), found.end);
}

Error invalid_length(size_t length, std::string_view expected, Position where) {
  return error_at(ErrorKind::InvalidLength, velmora::invalid_length(length, expected), where);
}

Error missing_field(std::string_view name, Position where) {
  return error_at(ErrorKind::MissingField, velmora::missing_field(name), where);
}

Error duplicate_field(std::string_view name, Position where) {
  return error_at(ErrorKind::DuplicateField, velmora::duplicate_field(name), where);
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> variants, Position where) {
  return error_at(ErrorKind::UnknownVariant, velmora::unknown_variant(name, variants), where);
}

Error trailing_characters(Position where) {
  return error_at(ErrorKind::TrailingCharacters, "trailing characters", where);
}

Error syntax_error(std::string_view text, Position where) {
  return error_at(ErrorKind::Syntax, std::string(text), where);
}

// ---- writer --------------------------------------------------------------------------------------------------

std::string format_float32(float v) { return velmora::format_float(v, velmora::FloatForm::Positional13); }

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::open(char c) {
  before_value();
  out_.push_back(c);
  first_.push_back(true);
}

void Writer::close(char c) {
  out_.push_back(c);
  first_.pop_back();
}

void Writer::key(std::string_view name) {
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  velmora::append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::integer(int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::unsigned_integer(uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void Writer::string(std::string_view v) {
  before_value();
  velmora::append_json_string(out_, v);
}

void Writer::float32(float v) {
  before_value();
  out_ += std::isfinite(v) ? format_float32(v) : "null";
}

void Writer::bytes(std::span<const uint8_t> v) {
  before_value();
  out_.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out_.push_back(',');
    out_ += std::to_string(v[i]);
  }
  out_.push_back(']');
}

}  // namespace service::ipc::json

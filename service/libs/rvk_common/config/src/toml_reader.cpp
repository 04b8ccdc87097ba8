#include <cmath>
#include <limits>
#include <optional>

#include "service/config/toml.hpp"
#include "service/config/toml_scalars.hpp"
#include "velmora/base/quoted_text.hpp"
#include "velmora/base/utf8.hpp"

namespace service::config::toml {

Entry& Table::add(Entry entry) {
  const bool in_step = indexed_ == entries.size();
  entries.push_back(std::move(entry));
  if (in_step) {
    last_of_key_.insert_or_assign(entries.back().key, entries.size() - 1);
    ++indexed_;
  }
  return entries.back();
}

std::size_t Table::count(std::string_view key) const {
  std::size_t n = 0;
  for (const auto& entry : entries) n += entry.key == key;
  return n;
}

const Entry* Table::find_last_entry(std::string_view key) const {
  if (indexed_ == entries.size()) {
    const auto found = last_of_key_.find(key);
    return found == last_of_key_.end() ? nullptr : &entries[found->second];
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

const Value* Table::find_last(std::string_view key) const {
  const Entry* entry = find_last_entry(key);
  return entry ? &entry->value : nullptr;
}

Value* Table::find_last(std::string_view key) {
  return const_cast<Value*>(static_cast<const Table&>(*this).find_last(key));
}

namespace {

using Error = std::string;

Table* table_of(Value& value) {
  auto p = std::get_if<std::shared_ptr<Table>>(&value.data);
  return p ? p->get() : nullptr;
}

std::shared_ptr<Table> new_table(Table::Origin origin) {
  auto table = std::make_shared<Table>();
  table->origin = origin;
  return table;
}

// How deep tables and arrays may nest, counting the parts of a header, the parts of a dotted key and the arrays and
// inline tables of a value (the IPC JSON reader's bound). The readers of a document recurse once per level, so a
// deeper text (a few thousand "[" after "d=") would overflow the stack instead of failing as a damaged file.
constexpr std::size_t kMaxNesting = 127;

// Control characters other than tab may not appear in strings or comments.
bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  velmora::Result<Table, Error> run() {
    auto root = new_table(Table::Origin::Header);
    current_ = root.get();
    while (true) {
      skip_ws();
      if (at_end()) break;
      const char c = peek();
      if (c == '#') {
        if (auto e = skip_comment()) return velmora::err(*e);
        continue;
      }
      if (c == '\n' || c == '\r') {
        if (auto e = newline()) return velmora::err(*e);
        continue;
      }
      if (c == '[') {
        if (auto e = header(*root)) return velmora::err(*e);
      } else {
        depth_ = header_depth_;
        if (auto e = key_value(*current_)) return velmora::err(*e);
      }
      if (auto e = end_of_line()) return velmora::err(*e);
    }
    return std::move(*root);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  Error fail(const std::string& what) const { return "line " + std::to_string(line_) + ": " + what; }
  Error too_deep() const { return fail("nesting deeper than " + std::to_string(kMaxNesting) + " levels"); }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }

  std::optional<Error> skip_comment() {
    ++pos_;  // '#'
    while (!at_end() && peek() != '\n') {
      if (peek() == '\r' && peek(1) == '\n') break;
      if (is_forbidden_control(static_cast<unsigned char>(peek()))) return fail("control character in a comment");
      ++pos_;
    }
    return std::nullopt;
  }

  std::optional<Error> newline() {
    if (peek() == '\r') {
      if (peek(1) != '\n') return fail("carriage return without line feed");
      pos_ += 2;
    } else {
      ++pos_;
    }
    ++line_;
    return std::nullopt;
  }

  // After a key/value or a header: blanks, an optional comment, then the end of the line or of the text.
  std::optional<Error> end_of_line() {
    skip_ws();
    if (at_end()) return std::nullopt;
    if (peek() == '#') {
      if (auto e = skip_comment()) return e;
    }
    if (at_end()) return std::nullopt;
    if (peek() == '\n' || peek() == '\r') return newline();
    return fail("unexpected text after a value");
  }

  // Blanks, comments and newlines, as allowed between array elements.
  std::optional<Error> skip_ws_comments_newlines() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '#') {
        if (auto e = skip_comment()) return e;
      } else if (c == '\n' || c == '\r') {
        if (auto e = newline()) return e;
      } else {
        break;
      }
    }
    return std::nullopt;
  }

  velmora::Result<std::vector<std::string>, Error> dotted_key() {
    std::vector<std::string> parts;
    while (true) {
      skip_ws();
      std::string part;
      if (peek() == '"') {
        if (peek(1) == '"' && peek(2) == '"') return velmora::err(fail("multi-line string as a key"));
        VELMORA_TRY(part, basic_string());
      } else if (peek() == '\'') {
        if (peek(1) == '\'' && peek(2) == '\'') return velmora::err(fail("multi-line string as a key"));
        VELMORA_TRY(part, literal_string());
      } else {
        const std::size_t start = pos_;
        while (!at_end() && velmora::is_toml_bare_key_char(peek())) ++pos_;
        if (pos_ == start) return velmora::err(fail("expected a key"));
        part = std::string(text_.substr(start, pos_ - start));
      }
      parts.push_back(std::move(part));
      skip_ws();
      if (peek() != '.') break;
      ++pos_;
    }
    return parts;
  }

  // Walks one step down for a header: an existing table, the last table of an array of tables, or a new
  // implicit table.
  velmora::Result<Table*, Error> descend_for_header(Table& table, const std::string& key) {
    Value* existing = table.find_last(key);
    if (!existing) {
      auto child = new_table(Table::Origin::Implicit);
      Table* raw = child.get();
      table.add(Entry{key, Value{std::move(child)}, line_});
      return raw;
    }
    if (Table* child = table_of(*existing)) {
      if (child->origin == Table::Origin::Inline) return velmora::err(fail("inline table '" + key + "' extended"));
      return child;
    }
    if (existing->table_array) {
      auto& array = std::get<Array>(existing->data);
      return table_of(array.back());
    }
    return velmora::err(fail("key '" + key + "' is not a table"));
  }

  std::optional<Error> header(Table& root) {
    const bool array = peek(1) == '[';
    pos_ += array ? 2 : 1;
    auto parts = dotted_key();
    if (!parts) return parts.error();
    if (parts->size() > kMaxNesting) return too_deep();
    header_depth_ = parts->size();
    skip_ws();
    if (array) {
      if (peek() != ']' || peek(1) != ']') return fail("expected ']]'");
      pos_ += 2;
    } else {
      if (peek() != ']') return fail("expected ']'");
      pos_ += 1;
    }
    Table* table = &root;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
      auto next = descend_for_header(*table, (*parts)[i]);
      if (!next) return next.error();
      table = *next;
    }
    const std::string& last = parts->back();
    Value* existing = table->find_last(last);
    if (array) {
      if (!existing) {
        Value value{Array{}};
        value.table_array = true;
        existing = &table->add(Entry{last, std::move(value), line_}).value;
      } else if (!existing->table_array) {
        return fail("array of tables '" + last + "' redefines a key or table");
      }
      auto element = new_table(Table::Origin::ArrayElement);
      current_ = element.get();
      std::get<Array>(existing->data).push_back(Value{std::move(element)});
      return std::nullopt;
    }
    if (existing) {
      if (Table* child = table_of(*existing)) {
        if (child->origin != Table::Origin::Implicit) return fail("table '" + last + "' defined twice");
        child->origin = Table::Origin::Header;
        current_ = child;
        return std::nullopt;
      }
      if (existing->table_array) return fail("table '" + last + "' redefines an array of tables");
      // A plain key of the same name: kept as a second entry, so that the record reader sees the repetition.
    }
    auto child = new_table(Table::Origin::Header);
    current_ = child.get();
    table->add(Entry{last, Value{std::move(child)}, line_});
    return std::nullopt;
  }

  std::optional<Error> key_value(Table& target) {
    const std::size_t line = line_;
    auto parts = dotted_key();
    if (!parts) return parts.error();
    skip_ws();
    if (peek() != '=') return fail("expected '=' after a key");
    ++pos_;
    skip_ws();
    // The tables of the dotted key lie between the enclosing table and the value.
    const std::size_t outer_depth = depth_;
    depth_ += parts->size() - 1;
    if (depth_ > kMaxNesting) return too_deep();
    auto value = parse_value();
    depth_ = outer_depth;
    if (!value) return value.error();
    Table* table = &target;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
      const std::string& key = (*parts)[i];
      Value* existing = table->find_last(key);
      if (!existing) {
        auto child = new_table(Table::Origin::Dotted);
        Table* raw = child.get();
        table->add(Entry{key, Value{std::move(child)}, line});
        table = raw;
        continue;
      }
      Table* child = table_of(*existing);
      if (!child || child->origin == Table::Origin::Inline || child->origin == Table::Origin::Header ||
          child->origin == Table::Origin::ArrayElement) {
        return fail("dotted key '" + key + "' extends a value or a defined table");
      }
      table = child;
    }
    table->add(Entry{parts->back(), std::move(*value), line});
    return std::nullopt;
  }

  velmora::Result<Value, Error> parse_value() {
    if (at_end()) return velmora::err(fail("expected a value"));
    const char c = peek();
    if (c == '"' || c == '\'') {
      const bool multiline = peek(1) == c && peek(2) == c;
      VELMORA_TRY(std::string s, multiline ? multiline_string(c) : c == '"' ? basic_string() : literal_string());
      return Value{std::move(s)};
    }
    if (c == '[') return array();
    if (c == '{') return inline_table();
    if (text_.substr(pos_, 4) == "true" && !velmora::is_toml_bare_key_char(peek(4))) {
      pos_ += 4;
      return Value{true};
    }
    if (text_.substr(pos_, 5) == "false" && !velmora::is_toml_bare_key_char(peek(5))) {
      pos_ += 5;
      return Value{false};
    }
    return scalar();
  }

  velmora::Result<Value, Error> array() {
    if (++depth_ > kMaxNesting) return velmora::err(too_deep());
    ++pos_;  // '['
    Array items;
    while (true) {
      if (auto e = skip_ws_comments_newlines()) return velmora::err(*e);
      if (peek() == ']') {
        ++pos_;
        break;
      }
      VELMORA_TRY(Value item, parse_value());
      items.push_back(std::move(item));
      if (auto e = skip_ws_comments_newlines()) return velmora::err(*e);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        break;
      }
      return velmora::err(fail("expected ',' or ']' in an array"));
    }
    --depth_;
    return Value{std::move(items)};
  }

  velmora::Result<Value, Error> inline_table() {
    if (++depth_ > kMaxNesting) return velmora::err(too_deep());
    ++pos_;  // '{'
    auto table = new_table(Table::Origin::Inline);
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      --depth_;
      return Value{std::move(table)};
    }
    while (true) {
      skip_ws();
      if (auto e = key_value(*table)) return velmora::err(*e);
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      return velmora::err(fail("expected ',' or '}' in an inline table"));
    }
    --depth_;
    seal(*table);
    return Value{std::move(table)};
  }

  // Tables made by dotted keys inside an inline table belong to it and cannot be extended later either.
  static void seal(Table& table) {
    for (auto& entry : table.entries) {
      if (Table* child = table_of(entry.value)) {
        child->origin = Table::Origin::Inline;
        seal(*child);
      }
    }
  }

  velmora::Result<std::uint32_t, Error> hex_escape(int digits) {
    std::uint32_t cp = 0;
    for (int i = 0; i < digits; ++i) {
      const char h = peek();
      int v;
      if (h >= '0' && h <= '9') v = h - '0';
      else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
      else return velmora::err(fail("bad unicode escape"));
      cp = cp * 16 + static_cast<std::uint32_t>(v);
      ++pos_;
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return velmora::err(fail("escape is no Unicode scalar"));
    return cp;
  }

  std::optional<Error> escape(std::string& out) {
    ++pos_;  // '\'
    const char e = peek();
    ++pos_;
    switch (e) {
      case 'b': out.push_back('\b'); return std::nullopt;
      case 't': out.push_back('\t'); return std::nullopt;
      case 'n': out.push_back('\n'); return std::nullopt;
      case 'f': out.push_back('\f'); return std::nullopt;
      case 'r': out.push_back('\r'); return std::nullopt;
      case '"': out.push_back('"'); return std::nullopt;
      case '\\': out.push_back('\\'); return std::nullopt;
      case 'u':
      case 'U': {
        auto cp = hex_escape(e == 'u' ? 4 : 8);
        if (!cp) return cp.error();
        velmora::append_utf8(out, *cp);
        return std::nullopt;
      }
      default: return fail("unknown escape");
    }
  }

  velmora::Result<std::string, Error> basic_string() {
    ++pos_;
    std::string out;
    while (true) {
      if (at_end() || peek() == '\n' || peek() == '\r') return velmora::err(fail("unterminated string"));
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        if (auto e = escape(out)) return velmora::err(*e);
        continue;
      }
      if (is_forbidden_control(static_cast<unsigned char>(c))) return velmora::err(fail("control character in a string"));
      out.push_back(c);
      ++pos_;
    }
  }

  velmora::Result<std::string, Error> literal_string() {
    ++pos_;
    std::string out;
    while (true) {
      if (at_end() || peek() == '\n' || peek() == '\r') return velmora::err(fail("unterminated string"));
      const char c = peek();
      if (c == '\'') {
        ++pos_;
        return out;
      }
      if (is_forbidden_control(static_cast<unsigned char>(c))) return velmora::err(fail("control character in a string"));
      out.push_back(c);
      ++pos_;
    }
  }

  // Consumes a newline right after the opening delimiter, which is not part of the text.
  void skip_first_newline() {
    if (peek() == '\n') {
      ++pos_;
      ++line_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
      ++line_;
    }
  }

  // At a run of the delimiter: 3 to 5 of them close the string, the ones beyond 3 belonging to the text.
  std::optional<std::size_t> closing_run(char quote) const {
    std::size_t n = 0;
    while (peek(n) == quote) ++n;
    if (n < 3) return std::nullopt;
    return n;
  }

  // A multi-line string from its opening delimiter: basic (three double quotes, with escapes and line-ending
  // backslashes) or literal (three single quotes, taken as written).
  velmora::Result<std::string, Error> multiline_string(char quote) {
    const bool basic = quote == '"';
    pos_ += 3;
    skip_first_newline();
    std::string out;
    while (true) {
      if (at_end()) return velmora::err(fail("unterminated multi-line string"));
      const char c = peek();
      if (c == quote) {
        if (auto run = closing_run(quote)) {
          if (*run > 5) return velmora::err(fail("too many quotes closing a string"));
          out.append(*run - 3, quote);
          pos_ += *run;
          return out;
        }
      } else if (basic && c == '\\') {
        // A backslash at the end of a line drops the line break and the white space after it.
        std::size_t look = 1;
        while (peek(look) == ' ' || peek(look) == '\t') ++look;
        if (peek(look) == '\n' || (peek(look) == '\r' && peek(look + 1) == '\n')) {
          pos_ += look;
          while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            if (peek() == '\r' && peek(1) != '\n') return velmora::err(fail("carriage return without line feed"));
            if (peek() == '\n') ++line_;
            ++pos_;
          }
          continue;
        }
        if (auto e = escape(out)) return velmora::err(*e);
        continue;
      } else if (c == '\r') {
        if (peek(1) != '\n') return velmora::err(fail("carriage return without line feed"));
        out += "\r\n";
        pos_ += 2;
        ++line_;
        continue;
      } else if (c == '\n') {
        ++line_;
      } else if (is_forbidden_control(static_cast<unsigned char>(c))) {
        return velmora::err(fail("control character in a string"));
      }
      out.push_back(c);
      ++pos_;
    }
  }

  // Numbers and date-times: one token of the characters they use; a date followed by " " and a time is one.
  velmora::Result<Value, Error> scalar() {
    const std::size_t start = pos_;
    auto token_char = [](char c) {
      return velmora::is_toml_bare_key_char(c) || c == '+' || c == '.' || c == ':';
    };
    while (!at_end() && token_char(peek())) ++pos_;
    if (pos_ - start == 10 && peek() == ' ' && std::isdigit(static_cast<unsigned char>(peek(1))) &&
        is_date_token(text_.substr(start, 10))) {
      ++pos_;
      while (!at_end() && token_char(peek())) ++pos_;
    }
    const std::string token(text_.substr(start, pos_ - start));
    if (token.empty()) return velmora::err(fail("expected a value"));
    if (auto number = integer(token)) {
      if (!*number) return velmora::err(fail("integer out of range"));
      return Value{**number};
    }
    if (auto f = floating(token)) return Value{*f};
    if (is_date_time(token)) return Value{DateTime{token}};
    // The token is not repeated: the message reaches the log, and the text may be a secret written unquoted.
    return velmora::err(fail("invalid value"));
  }

  // None: not an integer; an empty inner optional: an integer out of the 64-bit range.
  static std::optional<std::optional<std::int64_t>> integer(const std::string& token) {
    int base = 10;
    std::string digits;
    bool negative = false;
    if (is_decimal_integer_token(token)) {
      std::size_t i = 0;
      if (token[0] == '+' || token[0] == '-') {
        negative = token[0] == '-';
        i = 1;
      }
      digits = token.substr(i);
    } else if (is_hex_integer_token(token)) {
      base = 16;
      digits = token.substr(2);
    } else if (is_octal_integer_token(token)) {
      base = 8;
      digits = token.substr(2);
    } else if (is_binary_integer_token(token)) {
      base = 2;
      digits = token.substr(2);
    } else {
      return std::nullopt;
    }
    // Accumulate as a negative number so that the most negative value fits.
    std::int64_t value = 0;
    for (char c : digits) {
      if (c == '_') continue;
      const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / base) return std::optional<std::int64_t>{};
      value = value * base - d;
    }
    if (!negative) {
      if (value == std::numeric_limits<std::int64_t>::min()) return std::optional<std::int64_t>{};
      value = -value;
    }
    return std::optional<std::int64_t>{value};
  }

  static std::optional<double> floating(const std::string& token) {
    if (token == "inf" || token == "+inf") return std::numeric_limits<double>::infinity();
    if (token == "-inf") return -std::numeric_limits<double>::infinity();
    if (token == "nan" || token == "+nan" || token == "-nan") return std::numeric_limits<double>::quiet_NaN();
    if (!is_float_token(token)) return std::nullopt;
    std::string plain;
    for (char c : token) {
      if (c != '_') plain.push_back(c);
    }
    return std::strtod(plain.c_str(), nullptr);
  }

  static bool is_date_time(const std::string& token) {
    auto fields = date_time_fields(token);
    if (!fields) return false;
    // A field is two digits 0-9, or empty when the token has none.
    auto in_range = [](std::string_view field, int low, int high) {
      if (field.empty()) return true;
      const int v = (field[0] - '0') * 10 + (field[1] - '0');
      return v >= low && v <= high;
    };
    if (!(in_range(fields->month, 1, 12) && in_range(fields->day, 1, 31) && in_range(fields->hour, 0, 23) &&
          in_range(fields->minute, 0, 59) && in_range(fields->second, 0, 60) &&
          in_range(fields->offset_hour, 0, 23) && in_range(fields->offset_minute, 0, 59))) {
      return false;
    }
    // A date names a day its month has: 2023-02-29 and 2024-04-31 are no dates.
    if (fields->month.empty()) return true;
    int year = 0;
    for (std::size_t i = 0; i < 4; ++i) year = year * 10 + (token[i] - '0');
    const int month = (fields->month[0] - '0') * 10 + (fields->month[1] - '0');
    const int day = (fields->day[0] - '0') * 10 + (fields->day[1] - '0');
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int days = month == 2 ? (leap ? 29 : 28) : (month == 4 || month == 6 || month == 9 || month == 11) ? 30 : 31;
    return day <= days;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  Table* current_ = nullptr;
  std::size_t header_depth_ = 0;  // the tables of the last header
  std::size_t depth_ = 0;         // the tables and arrays around the value being read
};

}  // namespace

velmora::Result<Table, std::string> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return Parser(text).run();
}

}  // namespace service::config::toml

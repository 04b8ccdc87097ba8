// Masking of secret values in a configuration text that is about to be shown in an error (and so in a log).
//
// A small TOML tokenizer and a forgiving reader over its tokens find the values of the keys `network_secret`,
// `group_secret` and `local_private_key` (as plain keys, dotted keys, quoted keys, inside inline tables and as
// table headers), and the secret positions of the array forms: element 2 of `network_identity` and
// `secure_mode`, and element 2 of every inner array of `declares`. A secret string keeps its delimiters and has
// each character of its content replaced by '*'; a secret of any other type (number, boolean, array, inline
// table, a table under a header, stray text) is replaced whole, one '*' per character. Line breaks stay, so the
// line and column of any later fault still point at the same place. The text need not be valid TOML: whatever
// follows a secret on its line up to a separator counts as part of it.
#include "tarnwick/config/secret_mask.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "tarnwick/config/toml_reader.hpp"
#include "velmora/base/utf8.hpp"

namespace tarnwick::config {
namespace {

enum class TokenKind { Bare, String, Equals, Dot, OpenBracket, CloseBracket, OpenBrace, CloseBrace, Comma, Other };

struct Token {
  TokenKind kind;
  std::size_t begin;          // byte offset of the token
  std::size_t end;            // one past its last byte
  std::size_t content_begin;  // String: the content between the delimiters
  std::size_t content_end;
  std::size_t line;           // line of the first byte
  std::size_t end_line;       // line of the last byte (a multi-line string spans several)
};

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Scans a string starting at `i` (at its opening quote). An unterminated single-line string ends at the line
// break, a multi-line one at the end of the text. Up to two quotes right before a multi-line closing delimiter
// belong to the content.
Token scan_string(std::string_view text, std::size_t i) {
  const char quote = text[i];
  const std::string_view triple(quote == '"' ? "\"\"\"" : "'''");
  const bool multiline = text.substr(i, 3) == triple;
  const std::size_t open = multiline ? 3 : 1;
  std::size_t j = i + open;
  while (j < text.size()) {
    if (quote == '"' && text[j] == '\\' && j + 1 < text.size() && (multiline || text[j + 1] != '\n')) {
      j += 2;
      continue;
    }
    if (!multiline && text[j] == '\n') return Token{TokenKind::String, i, j, i + open, j, 0, 0};
    if (!multiline && text[j] == quote) return Token{TokenKind::String, i, j + 1, i + open, j, 0, 0};
    if (multiline && text.substr(j, 3) == triple) {
      std::size_t extra = 0;
      while (extra < 2 && j + 3 + extra < text.size() && text[j + 3 + extra] == quote) ++extra;
      return Token{TokenKind::String, i, j + 3 + extra, i + open, j + extra, 0, 0};
    }
    ++j;
  }
  return Token{TokenKind::String, i, j, i + open, j, 0, 0};
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  std::size_t line = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') ++line;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    Token token{TokenKind::Other, i, i + 1, 0, 0, 0, 0};
    if (c == '"' || c == '\'') {
      token = scan_string(text, i);
    } else if (is_bare(c)) {
      std::size_t j = i;
      while (j < text.size() && is_bare(text[j])) ++j;
      token = Token{TokenKind::Bare, i, j, i, j, 0, 0};
    } else {
      switch (c) {
        case '=': token.kind = TokenKind::Equals; break;
        case '.': token.kind = TokenKind::Dot; break;
        case '[': token.kind = TokenKind::OpenBracket; break;
        case ']': token.kind = TokenKind::CloseBracket; break;
        case '{': token.kind = TokenKind::OpenBrace; break;
        case '}': token.kind = TokenKind::CloseBrace; break;
        case ',': token.kind = TokenKind::Comma; break;
        default: break;
      }
    }
    token.line = line;
    for (std::size_t k = token.begin; k < token.end; ++k) {
      if (text[k] == '\n') ++line;
    }
    token.end_line = line;
    tokens.push_back(token);
    i = token.end;
  }
  return tokens;
}

bool is_secret_key(std::string_view key) {
  return key == "network_secret" || key == "group_secret" || key == "local_private_key";
}

// How an array opened right after a key hides its secrets: the element index that is secret, and at which depth
// below the array that element sits (1: the array's own elements; 2: elements of its inner arrays).
struct ArrayRule {
  std::size_t secret_index;
  int depth;
};

std::optional<ArrayRule> array_rule(std::string_view key) {
  if (key == "network_identity" || key == "secure_mode") return ArrayRule{1, 1};
  if (key == "declares") return ArrayRule{1, 2};
  return std::nullopt;
}

struct Range {
  std::size_t begin;
  std::size_t end;
};

// The content of a basic string with its escapes resolved. Only the names of keys are compared, so an escape
// the reader would refuse just stays as written.
std::string unescape_basic(std::string_view content) {
  std::string out;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c != '\\' || i + 1 == content.size()) {
      out += c;
      continue;
    }
    const char e = content[i + 1];
    const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits != 0 && i + 2 + digits <= content.size()) {
      char32_t code = 0;
      bool hex = true;
      for (std::size_t k = i + 2; k < i + 2 + digits && hex; ++k) {
        const char h = content[k];
        int v = -1;
        if (h >= '0' && h <= '9') v = h - '0';
        if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
        if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
        hex = v >= 0;
        code = code * 16 + static_cast<char32_t>(hex ? v : 0);
      }
      if (hex && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
        velmora::append_utf8(out, code);
        i += 1 + digits;
        continue;
      }
    }
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: out += c; out += e; break;
    }
    ++i;
  }
  return out;
}

// Writes `text` with every character inside the ranges (in any order, possibly overlapping) replaced by one '*',
// keeping line breaks.
std::string apply_masks(std::string_view text, std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t next = 0;
  for (const Range& range : ranges) {
    const std::size_t begin = std::max(range.begin, next);
    if (range.end <= begin) continue;
    out.append(text.substr(next, begin - next));
    for (std::size_t k = begin; k < range.end; ++k) {
      auto c = static_cast<unsigned char>(text[k]);
      if (c == '\n' || c == '\r') {
        out += static_cast<char>(c);
      } else if ((c & 0xC0) != 0x80) {
        out += '*';
      }
    }
    next = range.end;
  }
  out.append(text.substr(next));
  return out;
}

// Arrays and inline tables nested deeper than this are not looked into. The TOML reader refuses more than 256
// levels, so every text it accepts is read in full.
constexpr int kMaxNesting = 512;

// Walks the tokens the way a TOML reader would, but never fails: a token it cannot place is stepped over.
class SecretFinder {
 public:
  SecretFinder(std::string_view text, std::vector<Token> tokens) : text_(text), tokens_(std::move(tokens)) {}

  std::vector<Range> find() {
    bool in_secret_table = false;
    while (pos_ < tokens_.size()) {
      if (kind() == TokenKind::OpenBracket) {
        in_secret_table = header();
      } else {
        key_value(in_secret_table);
      }
    }
    return std::move(masks_);
  }

 private:
  bool at(TokenKind k) const { return pos_ < tokens_.size() && tokens_[pos_].kind == k; }
  TokenKind kind() const { return tokens_[pos_].kind; }
  bool is_key_part() const { return at(TokenKind::Bare) || at(TokenKind::String) || at(TokenKind::Dot); }
  bool is_separator() const {
    return at(TokenKind::Comma) || at(TokenKind::CloseBracket) || at(TokenKind::CloseBrace);
  }

  // The key a token names, as the TOML reader reads it: a quoted key in double quotes may spell its characters
  // as escapes ("network\u005fsecret" is the key network_secret).
  std::string key_name(const Token& token) const {
    if (token.kind == TokenKind::Bare) return std::string(text_.substr(token.begin, token.end - token.begin));
    if (token.kind != TokenKind::String) return {};
    const std::string_view content = text_.substr(token.content_begin, token.content_end - token.content_begin);
    if (text_[token.begin] == '\'') return std::string(content);
    return unescape_basic(content);
  }

  void mask(std::size_t begin, std::size_t end) {
    if (begin < end) masks_.push_back({begin, end});
  }
  void mask_token(const Token& token) {
    if (token.kind == TokenKind::String) {
      mask(token.content_begin, token.content_end);
    } else {
      mask(token.begin, token.end);
    }
  }

  // A dotted key on one line. Returns its last part, and whether a part is a secret key (the parts after that
  // one are then keys inside the secret, and are masked).
  struct Key {
    std::string last;
    bool secret = false;
  };
  Key key() {
    Key result;
    if (pos_ >= tokens_.size()) return result;
    const std::size_t line = tokens_[pos_].line;
    while (is_key_part() && tokens_[pos_].line == line) {
      const Token& token = tokens_[pos_++];
      if (token.kind == TokenKind::Dot) continue;
      if (result.secret) mask_token(token);
      result.last = key_name(token);
      if (is_secret_key(result.last)) result.secret = true;
    }
    return result;
  }

  // "[a.b]" or "[[a.b]]" on one line; true when the table it opens is (inside) a secret.
  bool header() {
    const std::size_t line = tokens_[pos_].line;
    ++pos_;
    if (at(TokenKind::OpenBracket) && tokens_[pos_].line == line) ++pos_;
    const Key name = key();
    while (at(TokenKind::CloseBracket) && tokens_[pos_].line == line) ++pos_;
    return name.secret;
  }

  // "key = value", or a stray token, which is stepped over. In a secret table the whole statement is masked.
  void key_value(bool whole_secret) {
    if (!is_key_part()) {
      if (whole_secret) mask_token(tokens_[pos_]);
      ++pos_;
      return;
    }
    const std::size_t first = pos_;
    const Key name = key();
    if (whole_secret) {
      for (std::size_t k = first; k < pos_; ++k) mask_token(tokens_[k]);
    }
    if (!at(TokenKind::Equals)) return;
    const std::size_t line = tokens_[pos_].line;
    ++pos_;
    // A value starts on the line of its '='; a key with nothing after it leaves the next line alone.
    if (pos_ >= tokens_.size() || tokens_[pos_].line != line) return;
    if (whole_secret || name.secret) {
      secret_value();
    } else {
      value(array_rule(name.last), 1);
    }
  }

  // One piece of a value: a string, a bracketed group, or a run of other tokens on one line.
  std::size_t primary_end(std::size_t from) const {
    const TokenKind k = tokens_[from].kind;
    if (k == TokenKind::String) return from + 1;
    if (k == TokenKind::OpenBracket || k == TokenKind::OpenBrace) {
      int depth = 0;
      for (std::size_t t = from; t < tokens_.size(); ++t) {
        const TokenKind inner = tokens_[t].kind;
        if (inner == TokenKind::OpenBracket || inner == TokenKind::OpenBrace) ++depth;
        if (inner == TokenKind::CloseBracket || inner == TokenKind::CloseBrace) {
          if (--depth == 0) return t + 1;
        }
      }
      return tokens_.size();
    }
    const std::size_t line = tokens_[from].line;
    std::size_t t = from + 1;
    while (t < tokens_.size() && tokens_[t].line == line) {
      const TokenKind inner = tokens_[t].kind;
      if (inner == TokenKind::Bare || inner == TokenKind::Dot || inner == TokenKind::Other ||
          inner == TokenKind::Equals) {
        ++t;
      } else {
        break;
      }
    }
    return t;
  }

  // A value continues with further pieces on the line where its last piece ends, up to a separator.
  bool continues(std::size_t previous_end_line) const {
    return pos_ < tokens_.size() && !is_separator() && tokens_[pos_].line == previous_end_line;
  }

  void secret_value() {
    if (pos_ >= tokens_.size() || is_separator()) return;
    do {
      const std::size_t end = primary_end(pos_);
      if (end == pos_ + 1 && kind() == TokenKind::String) {
        mask_token(tokens_[pos_]);
      } else {
        mask(tokens_[pos_].begin, tokens_[end - 1].end);
      }
      pos_ = end;
    } while (continues(tokens_[pos_ - 1].end_line));
  }

  // A value that is not itself a secret, but may hold secrets: keys of inline tables, positions named by `rule`
  // at `depth` (the depth of the array this value is an element of, 1 for a key's own value).
  void value(std::optional<ArrayRule> rule, int depth) {
    if (pos_ >= tokens_.size() || is_separator()) return;
    do {
      if ((at(TokenKind::OpenBracket) || at(TokenKind::OpenBrace)) && nesting_ >= kMaxNesting) {
        // Nested deeper than any text the TOML reader accepts: such a text only reaches here to be shown in its
        // load error. Each level is a call, and a text of a few hundred kilobytes of brackets would overflow the
        // stack; the group is hidden whole instead, since a secret may sit anywhere inside it.
        const std::size_t end = primary_end(pos_);
        mask(tokens_[pos_].begin, tokens_[end - 1].end);
        pos_ = end;
      } else if (at(TokenKind::OpenBracket)) {
        array(rule, depth);
      } else if (at(TokenKind::OpenBrace)) {
        inline_table();
      } else {
        pos_ = primary_end(pos_);
      }
    } while (continues(tokens_[pos_ - 1].end_line));
  }

  // The arrays and inline tables open around the current token, for as long as one is being read.
  class Nested {
   public:
    explicit Nested(int& nesting) : nesting_(nesting) { ++nesting_; }
    ~Nested() { --nesting_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    int& nesting_;
  };

  void array(std::optional<ArrayRule> rule, int depth) {
    const Nested nested(nesting_);
    ++pos_;
    std::size_t index = 0;
    while (pos_ < tokens_.size()) {
      if (at(TokenKind::CloseBracket)) {
        ++pos_;
        return;
      }
      if (at(TokenKind::Comma)) {
        ++index;
        ++pos_;
        continue;
      }
      if (at(TokenKind::CloseBrace)) {  // a stray closer: step over it
        ++pos_;
        continue;
      }
      if (rule && rule->depth == depth && index == rule->secret_index) {
        secret_value();
      } else if (rule && depth < rule->depth) {
        value(rule, depth + 1);
      } else {
        value(std::nullopt, 1);
      }
    }
  }

  void inline_table() {
    const Nested nested(nesting_);
    ++pos_;
    while (pos_ < tokens_.size()) {
      if (at(TokenKind::CloseBrace)) {
        ++pos_;
        return;
      }
      if (at(TokenKind::Comma) || at(TokenKind::CloseBracket)) {
        ++pos_;
        continue;
      }
      key_value(false);
    }
  }

  std::string_view text_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int nesting_ = 0;
  std::vector<Range> masks_;
};

}  // namespace

std::string mask_secret_values(std::string_view text) {
  SecretFinder finder(text, tokenize(text));
  return apply_masks(text, finder.find());
}

std::vector<std::size_t> secret_lines_holding(std::string_view text, std::string_view needle) {
  SecretFinder finder(text, tokenize(text));
  std::vector<Range> ranges = finder.find();
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::vector<std::size_t> lines;
  std::size_t line = 1;
  std::size_t counted_to = 0;
  for (const Range& range : ranges) {
    if (text.substr(range.begin, range.end - range.begin).find(needle) == std::string_view::npos) continue;
    line += static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_to),
                                                text.begin() + static_cast<std::ptrdiff_t>(range.begin), '\n'));
    counted_to = range.begin;
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  }
  return lines;
}

namespace {

// The `column`-th character (from 1; a lead byte with its continuation bytes) of `line`; empty past its end.
std::string_view nth_character(std::string_view line, std::size_t column) {
  std::size_t i = 0;
  for (std::size_t current = 1; i < line.size(); ++current) {
    std::size_t j = i + 1;
    while (j < line.size() && (static_cast<unsigned char>(line[j]) & 0xC0) == 0x80) ++j;
    if (current == column) return line.substr(i, j - i);
    i = j;
  }
  return {};
}

}  // namespace

bool is_masked_position(std::string_view text, std::string_view masked, std::size_t line, std::size_t column) {
  if (line == 0 || column == 0) return false;
  const std::string original_line = text_line(text, line);
  const std::string masked_line = text_line(masked, line);
  const std::string_view original = nth_character(original_line, column);
  return !original.empty() && original != nth_character(masked_line, column);
}

std::string mask_quoted_parts(std::string_view reason) {
  std::string out;
  out.reserve(reason.size());
  std::size_t i = 0;
  while (i < reason.size()) {
    const char c = reason[i];
    const std::size_t close = (c == '`' || c == '\'' || c == '"') ? reason.find(c, i + 1) : std::string_view::npos;
    if (close == std::string_view::npos) {
      out += c;
      ++i;
      continue;
    }
    out += c;
    for (std::size_t k = i + 1; k < close; ++k) {
      if ((static_cast<unsigned char>(reason[k]) & 0xC0) != 0x80) out += '*';
    }
    out += c;
    i = close + 1;
  }
  return out;
}

}  // namespace tarnwick::config

// Masking of secret values in a configuration text that is about to be shown in an error (and so in a log).
//
// A small TOML tokenizer finds the string values of the keys `network_secret`, `group_secret` and
// `local_private_key` (as plain keys, dotted keys, quoted keys and inside inline tables), and the secret
// positions of the array forms: element 2 of `network_identity` and `secure_mode`, and element 2 of every inner
// array of `declares`. Each character of such a string's content becomes '*', line breaks stay, so the line and
// column of any later fault still point at the same place. The text need not be valid TOML.
#include "tarnwick/config/secret_mask.hpp"

#include <optional>
#include <vector>

namespace tarnwick::config {
namespace {

enum class TokenKind { Bare, String, Equals, Dot, OpenBracket, CloseBracket, OpenBrace, CloseBrace, Comma, Other };

struct Token {
  TokenKind kind;
  std::size_t begin;          // byte offset of the token
  std::size_t end;            // one past its last byte
  std::size_t content_begin;  // String: the content between the delimiters
  std::size_t content_end;
};

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Scans a string starting at `i` (at its opening quote); returns the token. An unterminated single-line string
// ends at the line break, a multi-line one at the end of the text.
Token scan_string(std::string_view text, std::size_t i) {
  const char quote = text[i];
  const bool multiline = text.substr(i, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
  const std::size_t open = multiline ? 3 : 1;
  std::size_t j = i + open;
  while (j < text.size()) {
    if (quote == '"' && text[j] == '\\' && j + 1 < text.size()) {
      j += 2;
      continue;
    }
    if (!multiline && text[j] == '\n') return Token{TokenKind::String, i, j, i + open, j};
    if (multiline ? text.substr(j, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''") : text[j] == quote) {
      std::size_t close = multiline ? 3 : 1;
      return Token{TokenKind::String, i, j + close, i + open, j};
    }
    ++j;
  }
  return Token{TokenKind::String, i, j, i + open, j};
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    Token token{TokenKind::Other, i, i + 1, 0, 0};
    if (c == '"' || c == '\'') {
      token = scan_string(text, i);
    } else if (is_bare(c)) {
      std::size_t j = i;
      while (j < text.size() && is_bare(text[j])) ++j;
      token = Token{TokenKind::Bare, i, j, i, j};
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
    tokens.push_back(token);
    i = token.end;
  }
  return tokens;
}

std::string_view key_name(std::string_view text, const Token& token) {
  if (token.kind == TokenKind::Bare) return text.substr(token.begin, token.end - token.begin);
  if (token.kind == TokenKind::String) return text.substr(token.content_begin, token.content_end - token.content_begin);
  return {};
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

// Writes `text` with every character inside the ranges replaced by one '*', keeping line breaks.
std::string apply_masks(std::string_view text, const std::vector<Range>& ranges) {
  std::string out;
  out.reserve(text.size());
  std::size_t next = 0;
  for (const Range& range : ranges) {
    if (range.begin < next) continue;
    out.append(text.substr(next, range.begin - next));
    for (std::size_t k = range.begin; k < range.end; ++k) {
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

}  // namespace

std::string mask_secret_values(std::string_view text) {
  const auto tokens = tokenize(text);
  std::vector<Range> masks;

  struct OpenArray {
    ArrayRule rule;
    int depth;                  // current bracket depth inside this array (1 = its own level)
    std::vector<std::size_t> element_at_depth;  // element counter per depth
  };
  std::vector<OpenArray> arrays;

  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const Token& token = tokens[t];
    // Array positions of the sensitive array forms.
    if (!arrays.empty()) {
      OpenArray& open = arrays.back();
      if (token.kind == TokenKind::OpenBracket) {
        ++open.depth;
        open.element_at_depth.resize(static_cast<std::size_t>(open.depth) + 1, 0);
        open.element_at_depth[static_cast<std::size_t>(open.depth)] = 0;
      } else if (token.kind == TokenKind::CloseBracket) {
        --open.depth;
        if (open.depth == 0) arrays.pop_back();
      } else if (token.kind == TokenKind::Comma) {
        ++open.element_at_depth[static_cast<std::size_t>(open.depth)];
      } else if (token.kind == TokenKind::String && open.depth == open.rule.depth &&
                 open.element_at_depth[static_cast<std::size_t>(open.depth)] == open.rule.secret_index) {
        masks.push_back({token.content_begin, token.content_end});
      }
    }
    if (token.kind != TokenKind::Equals || t == 0 || t + 1 >= tokens.size()) continue;
    std::string_view key = key_name(text, tokens[t - 1]);
    const Token& value = tokens[t + 1];
    if (is_secret_key(key) && value.kind == TokenKind::String) {
      masks.push_back({value.content_begin, value.content_end});
    } else if (auto rule = array_rule(key); rule && value.kind == TokenKind::OpenBracket) {
      arrays.push_back(OpenArray{*rule, 0, {0}});
    }
  }
  return apply_masks(text, masks);
}

}  // namespace tarnwick::config

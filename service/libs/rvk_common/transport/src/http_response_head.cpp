#include "service/transport/http_response_head.hpp"

namespace service::transport {

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.': case '^':
    case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Reason phrases and field values: HTAB, SP, visible ASCII and obs-text.
bool is_text_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Steps through the text; running off its end means the head is not complete yet.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }
  void advance(std::size_t n = 1) { pos_ += n; }
  std::size_t pos() const { return pos_; }
  std::string_view slice(std::size_t from) const { return text_.substr(from, pos_ - from); }

  // At a line end: consumes CR LF or LF. Returns false when more text is needed; a CR not followed by LF is an
  // error, reported through `bad`.
  bool take_line_end(bool& bad) {
    if (peek() == '\n') {
      advance();
      return true;
    }
    if (pos_ + 1 >= text_.size()) return false;
    if (text_[pos_ + 1] != '\n') {
      bad = true;
      return false;
    }
    advance(2);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string_view http_head_error_text(HttpHeadError error) {
  switch (error) {
    case HttpHeadError::HeaderName: return "invalid header name";
    case HttpHeadError::HeaderValue: return "invalid header value";
    case HttpHeadError::NewLine: return "invalid new line";
    case HttpHeadError::Status: return "invalid response status";
    case HttpHeadError::TooManyHeaders: return "too many headers";
    case HttpHeadError::Version: return "invalid HTTP version";
  }
  return "invalid response status";
}

velmora::Result<HttpResponseHead, HttpHeadError> parse_http_response_head(std::string_view text,
                                                                          std::size_t max_fields) {
  HttpResponseHead head;
  Cursor in(text);
  bool bad_line_end = false;
  auto partial = [&]() -> velmora::Result<HttpResponseHead, HttpHeadError> {
    if (bad_line_end) return velmora::err(HttpHeadError::NewLine);
    return head;
  };

  // Empty lines before the status line are skipped.
  while (!in.at_end() && (in.peek() == '\r' || in.peek() == '\n')) {
    if (!in.take_line_end(bad_line_end)) return partial();
  }

  constexpr std::string_view kVersionPrefix = "HTTP/1.";
  for (char expected : kVersionPrefix) {
    if (in.at_end()) return partial();
    if (in.peek() != static_cast<unsigned char>(expected)) return velmora::err(HttpHeadError::Version);
    in.advance();
  }
  if (in.at_end()) return partial();
  if (in.peek() < '0' || in.peek() > '9') return velmora::err(HttpHeadError::Version);
  head.minor_version = static_cast<std::uint8_t>(in.peek() - '0');
  in.advance();
  if (in.at_end()) return partial();
  if (in.peek() != ' ') return velmora::err(HttpHeadError::Version);
  in.advance();

  std::uint16_t code = 0;
  for (int i = 0; i < 3; ++i) {
    if (in.at_end()) return partial();
    if (in.peek() < '0' || in.peek() > '9') return velmora::err(HttpHeadError::Status);
    code = static_cast<std::uint16_t>(code * 10 + (in.peek() - '0'));
    in.advance();
  }
  head.code = code;

  if (in.at_end()) return partial();
  if (in.peek() == ' ') {
    in.advance();
    const std::size_t reason_start = in.pos();
    while (!in.at_end() && is_text_char(in.peek())) in.advance();
    if (in.at_end()) return partial();
    if (in.peek() != '\r' && in.peek() != '\n') return velmora::err(HttpHeadError::Status);
    head.reason = std::string(in.slice(reason_start));
  } else if (in.peek() != '\r' && in.peek() != '\n') {
    return velmora::err(HttpHeadError::Status);
  }
  if (!in.take_line_end(bad_line_end)) return partial();

  for (;;) {
    if (in.at_end()) return partial();
    if (in.peek() == '\r' || in.peek() == '\n') {
      if (!in.take_line_end(bad_line_end)) return partial();
      head.complete = true;
      head.consumed = in.pos();
      return head;
    }
    if (head.fields.size() == max_fields) return velmora::err(HttpHeadError::TooManyHeaders);

    const std::size_t name_start = in.pos();
    while (!in.at_end() && is_token_char(in.peek())) in.advance();
    if (in.at_end()) return partial();
    if (in.peek() != ':' || in.pos() == name_start) return velmora::err(HttpHeadError::HeaderName);
    std::string name(in.slice(name_start));
    in.advance();

    while (!in.at_end() && (in.peek() == ' ' || in.peek() == '\t')) in.advance();
    const std::size_t value_start = in.pos();
    while (!in.at_end() && is_text_char(in.peek())) in.advance();
    if (in.at_end()) return partial();
    if (in.peek() != '\r' && in.peek() != '\n') return velmora::err(HttpHeadError::HeaderValue);
    std::string_view value = in.slice(value_start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!in.take_line_end(bad_line_end)) return partial();
    head.fields.push_back(HttpHeaderField{std::move(name), std::string(value)});
  }
}

}  // namespace service::transport

#include "velmora/ui/models/event_fields.hpp"

#include <array>
#include <charconv>

#include "velmora/base/utf8.hpp"

namespace velmora::ui::models {

namespace {

// Integers of at most this many digits fit int64 whatever they are; longer ones are left to the parser.
constexpr std::size_t kMaxIntegerDigits = 18;

// The bytes a string takes as they are: printable ASCII other than the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

class Reader {
 public:
  Reader(std::string_view text, std::string& buffer) : text_(text), buffer_(buffer) {}

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool starts(std::string_view word) const { return text_.substr(pos_, word.size()) == word; }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // A string after its opening quote. A text without escapes is viewed where it stands; one with escapes is
  // written to the buffer with the escapes other than \u resolved (\u is left to the parser, with its surrogates).
  bool string(std::string_view& out) {
    const std::size_t start = pos_;
    // The common case: plain characters up to the closing quote.
    while (pos_ < text_.size() && kPlain[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '"') {
      out = text_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    const std::size_t begin = buffer_.size();
    buffer_.append(text_.data() + start, pos_ - start);
    for (;;) {
      if (pos_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return false;
        char unescaped = 0;
        switch (text_[pos_ + 1]) {
          case '"': unescaped = '"'; break;
          case '\\': unescaped = '\\'; break;
          case '/': unescaped = '/'; break;
          case 'b': unescaped = '\b'; break;
          case 'f': unescaped = '\f'; break;
          case 'n': unescaped = '\n'; break;
          case 'r': unescaped = '\r'; break;
          case 't': unescaped = '\t'; break;
          default: return false;
        }
        buffer_.push_back(unescaped);
        pos_ += 2;
        continue;
      }
      if (c >= 0x80) {
        const Utf8Step step = next_utf8(text_, pos_);
        if (!step.ok) return false;
        buffer_.append(text_.substr(pos_, step.length));
        pos_ += step.length;
        continue;
      }
      // A run of plain characters at once.
      std::size_t run = pos_ + 1;
      while (run < text_.size() && kPlain[static_cast<unsigned char>(text_[run])]) ++run;
      buffer_.append(text_.data() + pos_, run - pos_);
      pos_ = run;
    }
    ++pos_;  // the closing quote
    out = std::string_view(buffer_).substr(begin);
    return true;
  }

  // A plain integer token, -?(0|[1-9][0-9]*), short enough to fit int64; "-0" is left to the parser (which reads
  // it as 0 and would write "0").
  bool integer(std::string_view& out) {
    const std::size_t start = pos_;
    take('-');
    const std::size_t digits = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    const std::size_t count = pos_ - digits;
    if (count == 0 || count > kMaxIntegerDigits) return false;
    if (text_[digits] == '0' && (count > 1 || digits != start)) return false;
    // A fraction or an exponent makes it a floating-point number, whose text the parser normalises.
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) return false;
    out = text_.substr(start, pos_ - start);
    return true;
  }

  bool word(std::string_view w, std::string_view& out) {
    if (!starts(w)) return false;
    out = text_.substr(pos_, w.size());
    pos_ += w.size();
    return true;
  }

 private:
  std::string_view text_;
  std::string& buffer_;
  std::size_t pos_ = 0;
};

}  // namespace

bool EventFields::read(std::string_view text) {
  if (parse(text)) return true;
  fields_.clear();
  buffer_.clear();
  return false;
}

bool EventFields::parse(std::string_view text) {
  buffer_.clear();
  fields_.clear();
  // Every unescaped key and value is at most as long as its JSON form, so the buffer never grows while views point
  // into it.
  buffer_.reserve(text.size());
  Reader in(text, buffer_);
  in.skip_space();
  if (!in.take('{')) return false;
  in.skip_space();
  if (!in.take('}')) {
    for (;;) {
      in.skip_space();
      std::string_view key, value;
      Kind kind = Kind::kText;
      if (!in.take('"') || !in.string(key)) return false;
      in.skip_space();
      if (!in.take(':')) return false;
      in.skip_space();
      const char c = in.peek();
      bool ok = false;
      if (c == '"') {
        in.take('"');
        ok = in.string(value);
      } else if (c == 't') {
        kind = Kind::kTrue;
        ok = in.word("true", value);
      } else if (c == 'f') {
        kind = Kind::kFalse;
        ok = in.word("false", value);
      } else if (c == 'n') {
        kind = Kind::kNull;
        ok = in.word("null", value);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        kind = Kind::kInteger;
        ok = in.integer(value);
      }
      if (!ok) return false;
      // A repeated key: the parser keeps the first place and the last value; rare enough to leave to it.
      for (const Field& f : fields_) {
        if (f.key == key) return false;
      }
      fields_.push_back(Field{key, value, kind});
      in.skip_space();
      if (in.take(',')) continue;
      if (in.take('}')) break;
      return false;
    }
  }
  in.skip_space();
  return in.at_end();
}

const EventFields::Field* EventFields::find(std::string_view key) const {
  for (const Field& f : fields_) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

std::string_view EventFields::text(std::string_view key) const {
  const Field* f = find(key);
  if (f == nullptr || f->kind == Kind::kNull) return {};
  return f->value;
}

Json EventFields::toJson() const {
  Json event = Json::object();
  for (const Field& f : fields_) {
    Json& slot = event[std::string(f.key)];
    switch (f.kind) {
      case Kind::kText: slot = std::string(f.value); break;
      case Kind::kTrue: slot = true; break;
      case Kind::kFalse: slot = false; break;
      case Kind::kNull: slot = nullptr; break;
      case Kind::kInteger: {
        // The parser reads a number without a sign as unsigned.
        if (f.value.front() == '-') {
          int64_t number = 0;
          std::from_chars(f.value.data(), f.value.data() + f.value.size(), number);
          slot = number;
        } else {
          uint64_t number = 0;
          std::from_chars(f.value.data(), f.value.data() + f.value.size(), number);
          slot = number;
        }
        break;
      }
    }
  }
  return event;
}

}  // namespace velmora::ui::models

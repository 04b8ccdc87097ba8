#include "velmora/ui/terminal_emulator/parser.hpp"

namespace velmora::ui::terminal_emulator {

namespace {
constexpr uint8_t kEsc = 0x1b;
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1a;
constexpr uint8_t kDel = 0x7f;
constexpr char32_t kReplacement = 0xfffd;
}  // namespace

void Parser::reset() {
  state_ = State::ground;
  clearSequence();
  utf8Need_ = 0;
  utf8Seen_ = 0;
}

void Parser::clearSequence() {
  leader_ = 0;
  intermediateCount_ = 0;
  intermediateOverflow_ = false;
  params_ = CsiParams{};
  paramStarted_ = false;
  osc_.clear();
  oscOverflow_ = false;
  stringEsc_ = false;
}

void Parser::enterEscape() {
  clearSequence();
  state_ = State::escape;
}

void Parser::flushBrokenUtf8() {
  if (utf8Need_ == 0) return;
  utf8Need_ = 0;
  utf8Seen_ = 0;
  handler_.print(kReplacement);
}

void Parser::utf8Byte(uint8_t b) {
  if (utf8Need_ != 0) {
    if ((b & 0xc0) == 0x80) {
      utf8Value_ = utf8Value_ << 6 | (b & 0x3f);
      if (++utf8Seen_ < utf8Need_) return;
      const char32_t value = utf8Value_;
      const bool bad = value < utf8Min_ || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff);
      utf8Need_ = 0;
      utf8Seen_ = 0;
      // C1 controls spelt in UTF-8 are not acted on: the stream's controls are the 7-bit ones.
      if (bad) {
        handler_.print(kReplacement);
      } else if (value >= 0xa0) {
        handler_.print(value);
      }
      return;
    }
    flushBrokenUtf8();
    byte(b);  // the byte starts something new
    return;
  }
  if (b >= 0xc2 && b <= 0xdf) {
    utf8Value_ = b & 0x1f;
    utf8Need_ = 1;
    utf8Min_ = 0x80;
  } else if (b >= 0xe0 && b <= 0xef) {
    utf8Value_ = b & 0x0f;
    utf8Need_ = 2;
    utf8Min_ = 0x800;
  } else if (b >= 0xf0 && b <= 0xf4) {
    utf8Value_ = b & 0x07;
    utf8Need_ = 3;
    utf8Min_ = 0x10000;
  } else {
    handler_.print(kReplacement);
    return;
  }
  utf8Seen_ = 0;
}

void Parser::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    if (state_ == State::ground && utf8Need_ == 0) {
      const char* run = p;
      while (p < end && static_cast<uint8_t>(*p) >= 0x20 && static_cast<uint8_t>(*p) < kDel) ++p;
      if (p != run) {
        handler_.printAscii(std::string_view(run, static_cast<std::size_t>(p - run)));
        continue;
      }
    } else if (state_ == State::oscString && !stringEsc_) {
      // The bulk of a long OSC string (a clipboard payload) is taken in one step.
      const char* run = p;
      while (p < end && static_cast<uint8_t>(*p) >= 0x20) ++p;
      if (p != run) {
        const std::size_t n = static_cast<std::size_t>(p - run);
        if (!oscOverflow_ && osc_.size() + n <= kMaxOscBytes) {
          osc_.append(run, n);
        } else {
          oscOverflow_ = true;
          osc_.clear();
          osc_.shrink_to_fit();
        }
        continue;
      }
    }
    byte(static_cast<uint8_t>(*p++));
  }
}

void Parser::byte(uint8_t b) {
  // Bytes that act in every state but the strings.
  if (state_ != State::oscString && state_ != State::stringSkip) {
    if (b == kCan || b == kSub) {
      flushBrokenUtf8();
      state_ = State::ground;
      return;
    }
    if (b == kEsc) {
      flushBrokenUtf8();
      enterEscape();
      return;
    }
  }
  switch (state_) {
    case State::ground:
      if (utf8Need_ != 0 || b >= 0x80) {
        utf8Byte(b);
      } else if (b < 0x20) {
        handler_.execute(b);
      } else if (b != kDel) {
        const char c = static_cast<char>(b);
        handler_.printAscii(std::string_view(&c, 1));
      }
      return;
    case State::escape:
    case State::escapeIntermediate:
      if (b < 0x20) {
        handler_.execute(b);
      } else if (b < 0x30) {
        if (intermediateCount_ < 2) {
          intermediates_[intermediateCount_++] = static_cast<char>(b);
        } else {
          intermediateOverflow_ = true;
        }
        state_ = State::escapeIntermediate;
      } else if (b < kDel) {
        if (state_ == State::escape && b == '[') {
          clearSequence();
          state_ = State::csiEntry;
        } else if (state_ == State::escape && b == ']') {
          clearSequence();
          state_ = State::oscString;
        } else if (state_ == State::escape && (b == 'P' || b == 'X' || b == '^' || b == '_')) {
          clearSequence();
          state_ = State::stringSkip;
        } else {
          if (!intermediateOverflow_) {
            handler_.escDispatch(std::string_view(intermediates_, intermediateCount_), static_cast<char>(b));
          }
          state_ = State::ground;
        }
      }
      return;
    case State::csiEntry:
    case State::csiParam:
      if (b < 0x20) {
        handler_.execute(b);
        return;
      }
      if (b >= '<' && b <= '?') {
        if (state_ == State::csiEntry) {
          leader_ = static_cast<char>(b);
          state_ = State::csiParam;
        } else {
          state_ = State::csiIgnore;
        }
        return;
      }
      if ((b >= '0' && b <= '9') || b == ';' || b == ':') {
        state_ = State::csiParam;
        if (params_.count == 0) params_.count = 1;
        if (b == ';' || b == ':') {
          if (params_.count == CsiParams::kMaxParams) {
            state_ = State::csiIgnore;
            return;
          }
          if (b == ':') params_.subMask |= 1u << params_.count;
          ++params_.count;
          return;
        }
        uint32_t& v = params_.values[params_.count - 1];
        params_.givenMask |= 1u << (params_.count - 1);
        v = v * 10 + (b - '0');
        if (v > CsiParams::kMaxParamValue) v = CsiParams::kMaxParamValue;
        return;
      }
      [[fallthrough]];
    case State::csiIntermediate:
      if (b < 0x20) {
        handler_.execute(b);
      } else if (b < 0x30) {
        if (intermediateCount_ < 2) {
          intermediates_[intermediateCount_++] = static_cast<char>(b);
          state_ = State::csiIntermediate;
        } else {
          state_ = State::csiIgnore;
        }
      } else if (b < 0x40) {
        state_ = State::csiIgnore;  // a parameter byte after an intermediate
      } else if (b < kDel) {
        handler_.csiDispatch(leader_, params_, std::string_view(intermediates_, intermediateCount_), static_cast<char>(b));
        state_ = State::ground;
      }
      return;
    case State::csiIgnore:
      if (b < 0x20) {
        handler_.execute(b);
      } else if (b >= 0x40 && b < kDel) {
        state_ = State::ground;
      }
      return;
    case State::oscString:
      if (stringEsc_) {
        stringEsc_ = false;
        if (b == '\\') {
          if (!oscOverflow_) handler_.oscDispatch(osc_);
          clearSequence();
          state_ = State::ground;
          return;
        }
        // An ESC that does not end the string abandons it and starts a sequence of its own.
        enterEscape();
        byte(b);
        return;
      }
      if (b == kBel) {
        if (!oscOverflow_) handler_.oscDispatch(osc_);
        clearSequence();
        state_ = State::ground;
      } else if (b == kEsc) {
        stringEsc_ = true;
      } else if (b == kCan || b == kSub) {
        clearSequence();
        state_ = State::ground;
      } else if (b >= 0x20) {
        if (!oscOverflow_ && osc_.size() < kMaxOscBytes) {
          osc_.push_back(static_cast<char>(b));
        } else {
          oscOverflow_ = true;
          osc_.clear();
        }
      }
      return;
    case State::stringSkip:
      if (stringEsc_) {
        stringEsc_ = false;
        if (b == '\\') {
          state_ = State::ground;
          return;
        }
        enterEscape();
        byte(b);
        return;
      }
      if (b == kEsc) {
        stringEsc_ = true;
      } else if (b == kCan || b == kSub) {
        state_ = State::ground;
      }
      return;
  }
}

}  // namespace velmora::ui::terminal_emulator

#pragma once
// The byte-level reader of a terminal's output stream: UTF-8 text, C0 controls, ESC, CSI, OSC and the string
// sequences (DCS, SOS, PM, APC), each handed to its handler as it completes. The reader keeps its state between
// writes, so a sequence or a character split over two writes reads as one. Everything it keeps is bounded: at
// most kMaxParams parameters of at most kMaxParamValue each, two intermediates, kMaxOscBytes of an OSC string
// (a longer one is dropped whole); a DCS or other string is skipped without being kept.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::ui::terminal_emulator {

struct CsiParams {
  static constexpr std::size_t kMaxParams = 32;
  static constexpr uint32_t kMaxParamValue = 65535;
  uint32_t values[kMaxParams] = {};
  // Bit i: parameter i followed a ":" (a sub-parameter of the one before it).
  uint32_t subMask = 0;
  // Bit i: parameter i was given (an empty parameter reads as its default).
  uint32_t givenMask = 0;
  std::size_t count = 0;

  // The parameter's value, or `fallback` when absent, empty or 0 (the usual rule for counts and positions).
  uint32_t count_or(std::size_t i, uint32_t fallback) const {
    return i < count && values[i] != 0 ? values[i] : fallback;
  }
  uint32_t value_or(std::size_t i, uint32_t fallback) const {
    return i < count && (givenMask >> i & 1) ? values[i] : fallback;
  }
  bool isSub(std::size_t i) const { return i < count && (subMask >> i & 1); }
};

class ParserHandler {
 public:
  virtual ~ParserHandler() = default;
  // A run of printable ASCII (0x20..0x7e), the common case, handed over whole.
  virtual void printAscii(std::string_view run) = 0;
  // One printable character beyond ASCII (malformed UTF-8 reads as U+FFFD).
  virtual void print(char32_t ch) = 0;
  virtual void execute(uint8_t control) = 0;
  virtual void escDispatch(std::string_view intermediates, char final) = 0;
  // `leader` is the private marker ('?', '>', '<', '=') or 0.
  virtual void csiDispatch(char leader, const CsiParams& params, std::string_view intermediates, char final) = 0;
  // The text between "ESC ]" and its terminator (BEL or ESC \).
  virtual void oscDispatch(std::string_view text) = 0;
};

class Parser {
 public:
  static constexpr std::size_t kMaxOscBytes = 24u << 20;

  explicit Parser(ParserHandler& handler) : handler_(handler) {}
  void feed(std::string_view bytes);
  void reset();

 private:
  enum class State : uint8_t {
    ground, escape, escapeIntermediate, csiEntry, csiParam, csiIntermediate, csiIgnore, oscString, stringSkip,
  };
  void byte(uint8_t b);
  void clearSequence();
  void utf8Byte(uint8_t b);
  void flushBrokenUtf8();
  void enterEscape();

  ParserHandler& handler_;
  State state_ = State::ground;
  char leader_ = 0;
  char intermediates_[2] = {};
  std::size_t intermediateCount_ = 0;
  bool intermediateOverflow_ = false;
  CsiParams params_;
  bool paramStarted_ = false;
  std::string osc_;
  bool oscOverflow_ = false;
  bool stringEsc_ = false;  // an ESC inside a string: "\" ends it
  // UTF-8 being assembled.
  char32_t utf8Value_ = 0;
  uint8_t utf8Need_ = 0;
  uint8_t utf8Seen_ = 0;
  char32_t utf8Min_ = 0;
};

}  // namespace velmora::ui::terminal_emulator

#pragma once
// The node's dynamic error value: the error of every fallible operation that has no typed error of its own.
//
// A value holds exactly one payload: a fixed text, an owned text, a typed source error (whose own text is the
// message), or a context layer (a context text over a typed source or over an earlier error value). Layers
// stack: the outermost context is the message, the layers below form the chain. A typed source stays reachable
// through find_source<T>(). Values are immutable once made, cheap to copy, and safe to share between threads.
//
// When the environment variable TARNWICK_BACKTRACE is "1" or "full" at the first error of the process, every new
// value captures the stack of the thread that makes it; otherwise no stack is walked. A context added over an
// earlier value keeps that value's backtrace.
//
// Node code makes values through the named constructors of tarnwick/common/error_constructors.hpp.

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <vector>

namespace tarnwick::common {

// A text known at compile time (a literal or a constexpr array); only such texts are kept without a copy.
class StaticText {
 public:
  consteval StaticText(const char* text) : text_(text) {}  // NOLINT: converts from literals by design
  constexpr std::string_view view() const { return text_; }

 private:
  const char* text_;
};

// The frames of a captured stack, symbolised when printed.
class Backtrace {
 public:
  static std::shared_ptr<const Backtrace> capture_if_enabled();
  static bool capture_enabled();
  std::string to_text() const;

 private:
  std::vector<void*> frames_;
};

// How a typed source error gives its text: a member message(), or a free error_text() found by lookup.
template <class T>
concept HasMessage = requires(const T& value) {
  { value.message() } -> std::convertible_to<std::string>;
};
std::string error_text(const std::error_code& error);
template <class T>
concept HasErrorText = requires(const T& value) {
  { error_text(value) } -> std::convertible_to<std::string>;
};
template <class T>
concept ErrorSource = HasMessage<T> || HasErrorText<T>;

namespace error_detail {

struct SourceBase {
  virtual ~SourceBase() = default;
  virtual std::string text() const = 0;
  virtual const void* get(const std::type_info& type) const = 0;
};

template <ErrorSource T>
struct SourceHolder final : SourceBase {
  explicit SourceHolder(T v) : value(std::move(v)) {}
  std::string text() const override {
    if constexpr (HasMessage<T>) {
      return std::string(value.message());
    } else {
      return std::string(error_text(value));
    }
  }
  const void* get(const std::type_info& type) const override { return type == typeid(T) ? &value : nullptr; }
  T value;
};

struct Node;

}  // namespace error_detail

class Error {
 public:
  static Error from_static(StaticText text);
  static Error from_text(std::string text);
  template <ErrorSource T>
  static Error from_source(T source) {
    auto backtrace = Backtrace::capture_if_enabled();
    return make_typed(std::make_shared<error_detail::SourceHolder<T>>(std::move(source)), std::string_view{}, nullptr,
                      backtrace);
  }
  template <ErrorSource T>
  static Error wrap(T source, StaticText context) {
    auto backtrace = Backtrace::capture_if_enabled();
    return make_typed(std::make_shared<error_detail::SourceHolder<T>>(std::move(source)), context.view(), nullptr,
                      backtrace);
  }
  template <ErrorSource T>
  static Error wrap_formatted(T source, std::string context) {
    auto backtrace = Backtrace::capture_if_enabled();
    return make_typed(std::make_shared<error_detail::SourceHolder<T>>(std::move(source)), {},
                      std::make_shared<const std::string>(std::move(context)), backtrace);
  }
  // A new value whose message is `context` and whose chain continues with this value.
  Error context(StaticText context) const;
  Error context_formatted(std::string context) const;

  // The outermost message.
  std::string message() const;
  // Every message of the chain, outermost first.
  std::vector<std::string> chain() const;
  // The typed source of kind T anywhere in the chain, or nullptr.
  template <class T>
  const T* find_source() const {
    return static_cast<const T*>(find_source_raw(typeid(T)));
  }
  const Backtrace* backtrace() const;
  // True when the message is a compile-time text held without a copy.
  bool holds_static_text() const;

  // The message, then "Caused by:" with the numbered causes, then the backtrace when one was captured.
  std::string debug_text() const;

 private:
  explicit Error(std::shared_ptr<const error_detail::Node> node) : node_(std::move(node)) {}
  static Error make_typed(std::shared_ptr<const error_detail::SourceBase> source, std::string_view static_context,
                          std::shared_ptr<const std::string> owned_context,
                          std::shared_ptr<const Backtrace> backtrace);
  const void* find_source_raw(const std::type_info& type) const;

  std::shared_ptr<const error_detail::Node> node_;
};

// An error value is itself printable as its outermost message.
inline std::string error_text(const Error& error) { return error.message(); }

}  // namespace tarnwick::common

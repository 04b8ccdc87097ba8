#pragma once
// A value or an error, for every fallible operation of the repository.
//
// Errors are plain values (usually a struct holding an error enumeration and its message); nothing here throws
// except value()/error() on the wrong alternative, which is a programming fault and aborts through
// std::bad_variant_access.

#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

template <class E>
struct Unexpected {
  E error;
};

// Wraps an error so that it converts to any Result<T, E>.
template <class E>
Unexpected<std::decay_t<E>> err(E&& error) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&>>>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit by design
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error.error)) {}  // NOLINT

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error.error)) {}  // NOLINT

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const { (void)std::get<0>(state_); }
  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<std::monostate, E> state_;
};

}  // namespace velmora

// Propagates the error of a Result-returning expression, otherwise binds its value:
//   VELMORA_TRY(auto config, load_config(path));
#define VELMORA_CONCAT_INNER(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT_INNER(a, b)
#define VELMORA_TRY_IMPL(tmp, decl, expr)                  \
  auto tmp = (expr);                                      \
  if (!tmp) return ::velmora::err(std::move(tmp).error()); \
  decl = std::move(tmp).value()
#define VELMORA_TRY(decl, expr) VELMORA_TRY_IMPL(VELMORA_CONCAT(velmora_try_, __LINE__), decl, expr)

// Propagates the error of a Result<void, E>-returning expression.
#define VELMORA_TRY_VOID_IMPL(tmp, expr) \
  auto tmp = (expr);                     \
  if (!tmp) return ::velmora::err(std::move(tmp).error())
#define VELMORA_TRY_VOID(expr) VELMORA_TRY_VOID_IMPL(VELMORA_CONCAT(velmora_try_, __LINE__), expr)

// The same two for coroutines, which must leave with co_return:
//   VELMORA_CO_TRY(auto n, co_await stream.read_some(buffer));
//   VELMORA_CO_TRY_VOID(co_await flush());
// `expr` is evaluated once, co_await included.
#define VELMORA_CO_TRY_IMPL(tmp, decl, expr)                  \
  auto tmp = (expr);                                         \
  if (!tmp) co_return ::velmora::err(std::move(tmp).error()); \
  decl = std::move(tmp).value()
#define VELMORA_CO_TRY(decl, expr) VELMORA_CO_TRY_IMPL(VELMORA_CONCAT(velmora_co_try_, __LINE__), decl, expr)

#define VELMORA_CO_TRY_VOID_IMPL(tmp, expr) \
  auto tmp = (expr);                        \
  if (!tmp) co_return ::velmora::err(std::move(tmp).error())
#define VELMORA_CO_TRY_VOID(expr) VELMORA_CO_TRY_VOID_IMPL(VELMORA_CONCAT(velmora_co_try_, __LINE__), expr)

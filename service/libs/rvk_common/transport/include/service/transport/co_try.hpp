#pragma once
// VELMORA_TRY for coroutines: propagates the error of a Result with co_return.
//   RVK_CO_TRY(auto n, co_await stream.read_some(buffer));
//   RVK_CO_TRY_VOID(co_await flush());

#include "velmora/result.hpp"

#define RVK_CO_TRY_IMPL(tmp, decl, expr)                     \
  auto tmp = (expr);                                         \
  if (!tmp) co_return ::velmora::err(std::move(tmp).error()); \
  decl = std::move(tmp).value()
#define RVK_CO_TRY(decl, expr) RVK_CO_TRY_IMPL(VELMORA_CONCAT(rvk_co_try_, __LINE__), decl, expr)

#define RVK_CO_TRY_VOID_IMPL(tmp, expr) \
  auto tmp = (expr);                    \
  if (!tmp) co_return ::velmora::err(std::move(tmp).error())
#define RVK_CO_TRY_VOID(expr) RVK_CO_TRY_VOID_IMPL(VELMORA_CONCAT(rvk_co_try_, __LINE__), expr)

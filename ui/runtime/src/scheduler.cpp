/*
 * Keeps a timer's state in one atomic shared by the copies of its handle. It leaves pending once,
 * for cancelled or for ran, so when cancel and claim_for_run race, exactly one succeeds.
 */
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::runtime {

TimerHandle TimerHandle::make() { return TimerHandle(std::make_shared<std::atomic<State>>(State::kPending)); }

bool TimerHandle::cancel() const {
  if (!state_) return false;
  State expected = State::kPending;
  return state_->compare_exchange_strong(expected, State::kCancelled);
}

bool TimerHandle::pending() const { return state_ && state_->load() == State::kPending; }

bool TimerHandle::claim_for_run() const {
  if (!state_) return false;
  State expected = State::kPending;
  return state_->compare_exchange_strong(expected, State::kRan);
}

}  // namespace velmora::ui::runtime

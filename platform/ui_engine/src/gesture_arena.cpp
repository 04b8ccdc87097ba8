/*
 * Decides which gesture recognizer wins a pointer and hands pointer events to the routes that
 * track it. On a down event the router offers the pointer to the recognizers, delivers the event
 * and then closes the pointer's arena; on up or cancel it delivers first and then sweeps. A member
 * wins by being the last one left, by accepting, or by being first in line at the sweep. Members
 * are called back in the middle of these steps and may call in again, so a decided arena is erased
 * before its winner is told.
 */
#include "velmora/platform/ui_engine/gesture_arena.hpp"

#include <algorithm>

namespace velmora::platform::ui_engine {

void GestureArena::Entry::resolve(bool accepted) {
  if (arena_ == nullptr) return;
  GestureArena* arena = arena_;
  // Cleared before the call, so an entry gives its verdict once and a repeated or nested call does
  // nothing.
  arena_ = nullptr;
  arena->resolve(pointer_, member_, accepted);
}

GestureArena::Entry GestureArena::add(int pointer, GestureArenaMember* member) {
  Pointer& state = arenas_[pointer];
  state.members.push_back(member);
  return Entry(this, pointer, member);
}

void GestureArena::close(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  // Until this point a lone member has not won, since others may still join.
  it->second.open = false;
  tryToResolve(pointer);
}

void GestureArena::sweep(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  // A holder postpones the decision: the sweep is only noted here, and runs when the last holder
  // releases, is rejected or is forgotten.
  if (!it->second.holders.empty()) {
    it->second.pending_sweep = true;
    return;
  }
  std::vector<GestureArenaMember*> members = std::move(it->second.members);
  arenas_.erase(it);
  if (members.empty()) return;
  // The member added first wins by default: with A, B and C still competing, A is accepted, then B
  // and C are rejected.
  members.front()->acceptGesture(pointer);
  for (size_t i = 1; i < members.size(); ++i) members[i]->rejectGesture(pointer);
}

void GestureArena::hold(int pointer, GestureArenaMember* member) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  std::vector<GestureArenaMember*>& holders = it->second.holders;
  if (std::find(holders.begin(), holders.end(), member) == holders.end()) holders.push_back(member);
}

void GestureArena::release(int pointer, GestureArenaMember* member) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  std::erase(it->second.holders, member);
  if (it->second.holders.empty() && it->second.pending_sweep) sweep(pointer);
}

// Takes a member out of every arena without calling it back, which may leave another member as the
// winner.
void GestureArena::forget(GestureArenaMember* member) {
  std::vector<int> emptied;
  for (auto& [pointer, state] : arenas_) {
    std::erase(state.members, member);
    std::erase(state.holders, member);
    if (state.eager_winner == member) state.eager_winner = nullptr;
    // Pointers are collected first because deciding an arena erases it from the map, which would
    // break the loop over that map.
    emptied.push_back(pointer);
  }
  for (int pointer : emptied) {
    // Looked up afresh, since a callback for an earlier pointer may already have decided this one.
    auto it = arenas_.find(pointer);
    if (it != arenas_.end() && it->second.holders.empty() && it->second.pending_sweep) {
      sweep(pointer);
    } else {
      tryToResolve(pointer);
    }
  }
}

void GestureArena::resolve(int pointer, GestureArenaMember* member, bool accepted) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;  // already decided
  Pointer& state = it->second;
  if (std::find(state.members.begin(), state.members.end(), member) == state.members.end()) return;
  if (!accepted) {
    // A member out of the competition holds nothing any more.
    std::erase(state.members, member);
    std::erase(state.holders, member);
    // Worked out before the callback, which may erase this arena and leave state dangling.
    const bool sweepNow = state.holders.empty() && state.pending_sweep;
    member->rejectGesture(pointer);
    if (sweepNow) {
      sweep(pointer);
    } else {
      tryToResolve(pointer);
    }
    return;
  }
  // While members can still join, the first to accept is only remembered; closing the arena makes
  // it the winner if it is still competing.
  if (state.open) {
    if (state.eager_winner == nullptr) state.eager_winner = member;
    return;
  }
  resolveInFavourOf(pointer, member);
}

// Acts only on a closed arena. With A and B in it, a rejection by A leaves B alone, and B wins
// without having accepted. Several members and no eager winner leave the arena undecided.
void GestureArena::tryToResolve(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end() || it->second.open) return;
  Pointer& state = it->second;
  if (state.members.empty()) {
    arenas_.erase(it);
  } else if (state.members.size() == 1) {
    GestureArenaMember* winner = state.members.front();
    arenas_.erase(it);
    winner->acceptGesture(pointer);
  } else if (state.eager_winner != nullptr) {
    resolveInFavourOf(pointer, state.eager_winner);
  }
}

void GestureArena::resolveInFavourOf(int pointer, GestureArenaMember* winner) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  std::vector<GestureArenaMember*> members = std::move(it->second.members);
  arenas_.erase(it);
  for (GestureArenaMember* member : members) {
    // The losers are told first, so they have had their rejection by the time the winner acts.
    if (member != winner) member->rejectGesture(pointer);
  }
  winner->acceptGesture(pointer);
}

void GestureRouter::removeRecognizer(GestureRecognizer* recognizer) {
  std::erase(recognizers_, recognizer);
  for (auto& [pointer, routes] : routes_) std::erase(routes, static_cast<PointerRoute*>(recognizer));
  // Comes last because it may call other members, and by then this recognizer is off both lists.
  arena_.forget(recognizer);
}

void GestureRouter::startTracking(int pointer, PointerRoute* route) {
  std::vector<PointerRoute*>& routes = routes_[pointer];
  if (std::find(routes.begin(), routes.end(), route) == routes.end()) routes.push_back(route);
}

void GestureRouter::stopTracking(int pointer, PointerRoute* route) {
  auto it = routes_.find(pointer);
  if (it == routes_.end()) return;
  std::erase(it->second, route);
  // An empty list is dropped so that finished pointers do not pile up in the map.
  if (it->second.empty()) routes_.erase(it);
}

bool GestureRouter::tracks(int pointer, PointerRoute* route) const {
  auto it = routes_.find(pointer);
  return it != routes_.end() && std::find(it->second.begin(), it->second.end(), route) != it->second.end();
}

void GestureRouter::dispatch(const GesturePointerEvent& event) {
  if (event.phase == EnginePointerPhase::down) {
    // A copy is walked because a change to recognizers_ during addPointer would invalidate the
    // loop.
    std::vector<GestureRecognizer*> recognizers = recognizers_;
    for (GestureRecognizer* recognizer : recognizers) recognizer->addPointer(event);
  }
  // A route may stop tracking (or another start) while an event is handed round: each is asked again first.
  auto it = routes_.find(event.pointer);
  if (it != routes_.end()) {
    std::vector<PointerRoute*> routes = it->second;
    for (PointerRoute* route : routes) {
      if (tracks(event.pointer, route)) route->handleEvent(event);
    }
  }
  if (event.phase == EnginePointerPhase::down) {
    // Closing after delivery gives the recognizers the whole down event in which to join or
    // accept.
    arena_.close(event.pointer);
  } else if (event.phase == EnginePointerPhase::up || event.phase == EnginePointerPhase::cancel) {
    arena_.sweep(event.pointer);
  }
}

}  // namespace velmora::platform::ui_engine

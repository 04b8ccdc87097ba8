#pragma once
// The competition between gesture recognizers for a pointer: every recognizer that wants a pointer joins its arena
// when the pointer goes down; one that accepts wins and the others are rejected for that pointer. When the pointer
// goes up and nobody won, the first one still in wins, unless members hold the arena (a double tap waiting for its
// second press): then once the last of them let go or left. A router hands each pointer's events to the
// recognizers tracking it. UI thread only.

#include <QPointF>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "velmora/platform/ui_engine/pointer_events.hpp"

namespace velmora::platform::ui_engine {

// One event of one pointer (a finger, a pen, a mouse) as the recognizers see it.
struct GesturePointerEvent {
  int pointer = 0;
  EnginePointerPhase phase = EnginePointerPhase::down;  // down, move, up or cancel
  EnginePointerDevice device = EnginePointerDevice::touch;
  int64_t buttons = 1;
  QPointF local;
  QPointF global;
};

class GestureArenaMember {
 public:
  virtual ~GestureArenaMember() = default;
  virtual void acceptGesture(int pointer) = 0;
  virtual void rejectGesture(int pointer) = 0;
};

class GestureArena {
 public:
  // A member's place in one pointer's arena; resolving it more than once does nothing.
  class Entry {
   public:
    Entry() = default;
    void resolve(bool accepted);
    explicit operator bool() const { return arena_ != nullptr; }

   private:
    friend class GestureArena;
    Entry(GestureArena* arena, int pointer, GestureArenaMember* member)
        : arena_(arena), pointer_(pointer), member_(member) {}
    GestureArena* arena_ = nullptr;
    int pointer_ = 0;
    GestureArenaMember* member_ = nullptr;
  };

  Entry add(int pointer, GestureArenaMember* member);
  // No more members join; a single one left wins at once.
  void close(int pointer);
  // The pointer went up: the first member wins unless the arena is held.
  void sweep(int pointer);
  // Each member holds for itself: one member letting go does not end another's hold.
  void hold(int pointer, GestureArenaMember* member);
  void release(int pointer, GestureArenaMember* member);
  // A member going away leaves every arena it is in, without a callback.
  void forget(GestureArenaMember* member);
  bool contains(int pointer) const { return arenas_.count(pointer) != 0; }

 private:
  struct Pointer {
    std::vector<GestureArenaMember*> members;
    bool open = true;
    std::vector<GestureArenaMember*> holders;
    bool pending_sweep = false;
    GestureArenaMember* eager_winner = nullptr;
  };
  void resolve(int pointer, GestureArenaMember* member, bool accepted);
  void tryToResolve(int pointer);
  void resolveInFavourOf(int pointer, GestureArenaMember* winner);
  std::map<int, Pointer> arenas_;
};

// What a recognizer tracking a pointer is given of its events.
class PointerRoute {
 public:
  virtual ~PointerRoute() = default;
  virtual void handleEvent(const GesturePointerEvent& event) = 0;
};

// Gesture recognizers that take part in one view's arena. A down is offered to every recognizer (addPointer), the
// arena is closed, and then each event goes to the routes tracking its pointer; an up or cancel sweeps the arena.
class GestureRecognizer : public GestureArenaMember, public PointerRoute {
 public:
  virtual ~GestureRecognizer() = default;
  // Called on a pointer's down; a recognizer that wants the pointer joins its arena and starts tracking it.
  virtual void addPointer(const GesturePointerEvent& down) = 0;
  // The view goes: timers stopped, pointers given up.
  virtual void dispose() {}
};

class GestureRouter {
 public:
  GestureArena& arena() { return arena_; }
  void addRecognizer(GestureRecognizer* recognizer) { recognizers_.push_back(recognizer); }
  void removeRecognizer(GestureRecognizer* recognizer);
  void startTracking(int pointer, PointerRoute* route);
  void stopTracking(int pointer, PointerRoute* route);
  bool tracks(int pointer, PointerRoute* route) const;
  // One event of a pointer through the arena and the routes.
  void dispatch(const GesturePointerEvent& event);

 private:
  GestureArena arena_;
  std::vector<GestureRecognizer*> recognizers_;
  std::map<int, std::vector<PointerRoute*>> routes_;
};

}  // namespace velmora::platform::ui_engine

#pragma once
// The host's own connection to the X server that Qt draws on, for what Qt does not offer: XInput2 raw motion,
// pointer warps and queries, the keyboard state, and the selection requests of promised files. Its events are
// read on the main thread (a socket notifier on the connection). Main thread only.

#include <QObject>
#include <QSocketNotifier>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

typedef struct _XDisplay Display;  // NOLINT: Xlib's own declaration
typedef unsigned long XID;         // NOLINT
union _XEvent;

namespace velmora::host {

class X11Display final : public QObject {
 public:
  // Opens a connection when Qt runs on X11 (the "xcb" platform); null on any other platform or when the server
  // cannot be reached.
  static std::unique_ptr<X11Display> open();
  ~X11Display() override;

  Display* display() const { return display_; }
  XID root() const { return root_; }
  // An unmapped window of this connection, the requestor of selection conversions.
  XID own_window() const { return own_window_; }
  // Whether the server speaks XInput 2.2 (raw events).
  bool has_xinput2() const { return xi_opcode_ >= 0; }

  // Receives the deltas of every raw pointer motion of the session's master pointers (accelerated values, in
  // pixels), in the order the server sent them.
  using MotionListener = std::function<void(double dx, double dy)>;
  std::uint64_t add_motion_listener(MotionListener listener);
  void remove_motion_listener(std::uint64_t id);

  // Receives every other event of the connection; true when it was the listener's.
  using EventListener = std::function<bool(_XEvent& event)>;
  std::uint64_t add_event_listener(EventListener listener);
  void remove_event_listener(std::uint64_t id);

  // Runs after each batch of events was dispatched (the connection drained), for work that is done once for
  // many events, such as putting the pointer back.
  std::uint64_t add_batch_listener(std::function<void()> listener);
  void remove_batch_listener(std::uint64_t id);

  // Reads and dispatches what the connection holds; to be called after requests that wait for a reply, which may
  // read events into Xlib's queue without the socket telling.
  void dispatch_pending();

 private:
  X11Display(Display* display, int xi_opcode);
  void handle_raw_motion(_XEvent& event);

  Display* display_;
  XID root_ = 0;
  XID own_window_ = 0;
  int xi_opcode_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::map<std::uint64_t, MotionListener> motion_listeners_;
  std::map<std::uint64_t, EventListener> event_listeners_;
  std::map<std::uint64_t, std::function<void()>> batch_listeners_;
  // Reused for every event: a listener may change the listener tables while it runs.
  std::vector<MotionListener> motion_snapshot_;
  std::uint64_t next_id_ = 1;
  // Absolute valuators are turned into deltas per source device and axis.
  std::map<std::pair<int, int>, double> last_absolute_;
  std::map<int, bool> source_is_absolute_;
};

}  // namespace velmora::host

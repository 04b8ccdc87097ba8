#pragma once
// Reply ports: the numbered mailboxes on which the core answers a window's calls.
//
// The core is handed one post function for the whole process, and that function carries nothing but a port number,
// so the table from port numbers to their windows is the one piece of the binding that is process-wide (as the
// ports of any such runtime are). Everything else belongs to the window: a port delivers only to its own window's
// scheduler, and a window's ports close when its WindowBinding goes.

#include <cstdint>
#include <functional>
#include <memory>

#include "velmora/platform/parlane/wire_abi.h"
#include "velmora/ui/bridge/wire_value.hpp"
#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::ui::bridge {

// Receives the messages of one port, on the thread that posts them (a thread of the core); it must only hand them
// on (complete a Completer, post to the scheduler). It is never called after its port has closed.
using PortSink = std::function<void(WireValue message)>;

// Owns one open port; closing (or destroying) it means the core's later posts to it are refused.
class PortHandle {
 public:
  PortHandle() = default;
  explicit PortHandle(int64_t id) : id_(id) {}
  PortHandle(PortHandle&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  PortHandle& operator=(PortHandle&& other) noexcept;
  PortHandle(const PortHandle&) = delete;
  PortHandle& operator=(const PortHandle&) = delete;
  ~PortHandle() { close(); }

  int64_t id() const { return id_; }
  void close();

 private:
  int64_t id_ = 0;
};

// The engine's post function, handed to the core by store_ui_post_cobject. Callable from any thread: takes the
// message out of the core's memory and hands it to the port's sink; false when the port is unknown or closed (the
// core then keeps what it owns, external buffers included).
bool wire_post_cobject(int64_t port_id, WireCObject* message);

// The part of the binding that belongs to one window: its scheduler and its ports.
class WindowBinding {
 public:
  // `scheduler` runs the window's UI thread and must outlive this object.
  explicit WindowBinding(runtime::Scheduler& scheduler);
  // Closes every port the window still has open: nothing reaches the window afterwards.
  ~WindowBinding();
  WindowBinding(const WindowBinding&) = delete;
  WindowBinding& operator=(const WindowBinding&) = delete;

  runtime::Scheduler& scheduler() { return scheduler_; }

  // Opens a port; a one-shot port accepts exactly one message and then closes by itself.
  PortHandle open_port(bool one_shot, PortSink sink);
  // Ports of this window still open.
  std::size_t open_port_count() const;

  // True for the first ParlanePlatform of the window, false afterwards (a second binding is refused).
  bool claim_platform();

 private:
  runtime::Scheduler& scheduler_;
  uint64_t token_;
  bool platform_claimed_ = false;
};

}  // namespace velmora::ui::bridge

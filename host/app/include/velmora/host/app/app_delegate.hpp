#pragma once
// The application delegate: when launching ends, when the app is re-opened without a visible window, and
// whether the last closed window ends the process (it does not).

#include "velmora/host/app/native_core.hpp"

namespace velmora::host {

class AppDelegate {
 public:
  explicit AppDelegate(NativeCore& core) : core_(core) {}

  // Launching finished: from now on re-open requests reach the core; the app comes to the front.
  void application_did_finish_launching();

  // A re-open without a visible window. Forwarded to the core once launching has finished; true in every case.
  bool application_should_open_untitled_file();

  bool application_should_terminate_after_last_window_closed() const { return false; }

  bool launched() const { return launched_; }

 private:
  NativeCore& core_;
  bool launched_ = false;
};

}  // namespace velmora::host

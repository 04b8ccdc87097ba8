#pragma once
// The appcast update framework as the updater uses it: it only fetches and reads the feed and reports, once per
// check, whether a valid update exists; it never downloads or installs anything and never checks on its own.
// Every call and every callback is on the main thread.

#include <functional>
#include <memory>
#include <string>

#include "velmora/host/updater/update_release.hpp"
#include "velmora/base/result.hpp"

namespace velmora::host {

// The three outcomes of a check.
class UpdateFrameworkDelegate {
 public:
  virtual ~UpdateFrameworkDelegate() = default;
  virtual void on_valid_update_found(const AppcastItem& item) = 0;
  virtual void on_no_update_found() = 0;
  virtual void on_check_aborted(const UpdateError& error) = 0;
};

class UpdateFramework {
 public:
  virtual ~UpdateFramework() = default;
  // Prepares the framework (its feed address and key from the app's metadata); fails when it cannot work.
  virtual Result<void, std::string> start() = 0;
  // Whether a check is under way (its outcome still to come).
  virtual bool session_in_progress() const = 0;
  // Starts a background check; its one outcome reaches the delegate later.
  virtual void check_for_update_information() = 0;
};

// Makes the framework for the app's own bundle, reporting to `delegate` (which outlives it).
using UpdateFrameworkFactory = std::function<std::unique_ptr<UpdateFramework>(UpdateFrameworkDelegate& delegate)>;

}  // namespace velmora::host

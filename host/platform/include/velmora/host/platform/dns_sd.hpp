#pragma once
// DNS service discovery as the local-network check uses it: a TCP listener that advertises a service, and a
// browser of the services of one type. Every handler runs on the queue given at creation.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velmora/ui/runtime/scheduler.hpp"

namespace velmora::host {

enum class DnsSdState { kSetup, kWaiting, kReady, kFailed, kCancelled };

struct DnsSdService {
  std::string name;
  std::string type;    // "_velmora-setup._tcp"
  std::string domain;  // empty: the default domain
  bool operator==(const DnsSdService&) const = default;
};

class DnsSdListener {
 public:
  virtual ~DnsSdListener() = default;
  // Starts listening and advertising; state changes reach the handler given at creation. Incoming connections
  // are closed at once.
  virtual void start() = 0;
  virtual void cancel() = 0;
};

class DnsSdBrowser {
 public:
  virtual ~DnsSdBrowser() = default;
  virtual void start() = 0;
  virtual void cancel() = 0;
};

class DnsSd {
 public:
  virtual ~DnsSd() = default;
  // A listener for TCP on a port the system picks, advertising `service` (no TXT record) once started; none when
  // no listener can be created.
  virtual std::unique_ptr<DnsSdListener> create_listener(const DnsSdService& service,
                                                         ui::runtime::Scheduler& queue,
                                                         std::function<void(DnsSdState)> on_state) = 0;
  // A browser of the services of `type` in the default domain; `on_results` receives all current results
  // whenever they change.
  virtual std::unique_ptr<DnsSdBrowser> create_browser(
      const std::string& type, ui::runtime::Scheduler& queue, std::function<void(DnsSdState)> on_state,
      std::function<void(const std::vector<DnsSdService>& results)> on_results) = 0;
};

}  // namespace velmora::host

#pragma once
// Network namespaces for tests that cross a network: every host of a test is a namespace of its own, joined by
// veth pairs and bridges. Nothing is created in the machine's own namespace, and everything a NetLab made is
// removed when it is destroyed, also when the test failed. Needs root; without it the helpers throw
// TestSetupError with the reason.

#include <deque>
#include <functional>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "velmora/testing/process.hpp"

namespace velmora::testing {

class NetNs {
 public:
  NetNs(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }

  // Runs a program inside the namespace (through `ip netns exec`) and returns what it did.
  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options = {}) const;
  // Like run(), but throws TestSetupError when the program fails.
  std::string command(const std::vector<std::string>& argv) const;
  // argv prefixed so that it runs inside the namespace; for BackgroundProcess.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

  enum class Transport { Tcp, Udp };
  // Waits (up to 10 s) until a socket of this namespace listens on `port`; a program started in the background
  // takes a while on a busy machine. Throws TestSetupError naming `what` when none does.
  void wait_listening(int port, Transport transport, const std::string& what) const;

  // Calls f() on a new thread that has entered the namespace and returns its result. Sockets made by f belong
  // to the namespace for their whole life, whichever thread uses them later. Exceptions of f are rethrown here.
  template <class F>
  auto in(F&& f) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
      std::thread worker([&] {
        try {
          enter();
          f();
        } catch (...) {
          failure = std::current_exception();
        }
      });
      worker.join();
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<R> result;
      std::thread worker([&] {
        try {
          enter();
          result.emplace(f());
        } catch (...) {
          failure = std::current_exception();
        }
      });
      worker.join();
      if (failure) std::rethrow_exception(failure);
      return std::move(*result);
    }
  }

  // Moves the calling thread into the namespace (for threads the test manages itself).
  void enter() const;

 private:
  std::string name_;
  int fd_;
};

class NetLab {
 public:
  NetLab();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // A new namespace with its loopback up. `hint` (a few letters) only makes the unique name readable.
  NetNs& add_namespace(std::string_view hint);
  // A veth pair with `if_a` in `a` and `if_b` in `b`, both up. Interface names are per namespace.
  void add_veth(NetNs& a, const std::string& if_a, NetNs& b, const std::string& if_b);
  // A bridge inside `ns`, up; interfaces of `ns` are attached with attach().
  void add_bridge(NetNs& ns, const std::string& bridge);
  void attach(NetNs& ns, const std::string& ifname, const std::string& bridge);
  void add_address(NetNs& ns, const std::string& ifname, const std::string& cidr);
  // `destination` is a prefix or "default".
  void add_route(NetNs& ns, const std::string& destination, const std::string& via);
  void enable_forwarding(NetNs& ns);

 private:
  std::deque<std::unique_ptr<NetNs>> namespaces_;
};

}  // namespace velmora::testing

#pragma once
// What the NAT-PMP exchanges of one instance learned from each gateway's port 5351: when the gateway's host last
// refused a request (an ICMP port unreachable, seen as ECONNREFUSED on the exchange's connected socket).
//
// A host that serves no NAT-PMP says so for every request, but its kernel limits how often it says it (Linux: one
// ICMP error a second to a host), so of several requests sent within a second only the first hears the refusal and
// the others would wait out their whole reply wait for an answer that cannot come. A refusal therefore stands for
// every exchange with that gateway whose request went out up to a second before it or at any time after it: such
// an exchange ends as refused at once. A gateway that stays silent changes nothing: its exchanges wait their full
// reply wait.
//
// Threads: every method may be called from any thread (the exchanges of one instance may run on worker threads).

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "velmora/async/clock.hpp"
#include "velmora/async/oneshot.hpp"

namespace tarnwick::upnp {

// How long before a refusal a request may have gone out and still count as refused by it: the reply wait, which is
// also the interval of the Linux kernel's ICMP limit.
inline constexpr std::chrono::seconds kNatPmpRefusalStands{1};

class NatPmpRefusals {
 public:
  // Notes that `gateway` refused a request at `at` and wakes every exchange watching that gateway.
  void note(boost::asio::ip::address_v4 gateway, velmora::async::MonoTime at);
  // Whether `gateway` refused a request at `since` or later.
  bool refused_since(boost::asio::ip::address_v4 gateway, velmora::async::MonoTime since) const;
  // The next refusal of `gateway` fires `wake` (once). A watch whose receiver was dropped is let go then.
  void watch(boost::asio::ip::address_v4 gateway, velmora::async::OneshotSender<std::monostate> wake);

 private:
  mutable std::mutex mutex_;  // guards both maps
  std::map<boost::asio::ip::address_v4, velmora::async::MonoTime> last_refusal_;
  std::map<boost::asio::ip::address_v4, std::vector<velmora::async::OneshotSender<std::monostate>>> watchers_;
};

}  // namespace tarnwick::upnp

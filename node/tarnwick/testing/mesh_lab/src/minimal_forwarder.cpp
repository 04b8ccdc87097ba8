#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>

#include "tarnwick/common/instance_runtime.hpp"
#include "tarnwick/mesh_lab/reference_links.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/tun.hpp"

namespace tarnwick::mesh_lab {

using velmora::testing::TestSetupError;
using velmora::testing::TunDevice;

namespace {

constexpr std::uint16_t kForwarderPort = 51830;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in ipv4_endpoint(const std::string& ip, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) throw TestSetupError("not an IPv4 address: " + ip);
  return addr;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Stopped through an eventfd that its poll() watches, so the thread never needs a signal or a time-out.
struct MinimalForwarderLink::Forwarder {
  Descriptor stop{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  std::thread thread;

  void start(const Side& self, const Side& peer, const std::string& ifname, int mtu) {
    if (stop.get() < 0) throw TestSetupError(errno_text("eventfd"));
    std::promise<void> ready;
    auto started = ready.get_future();
    thread = std::thread([this, self, peer, ifname, mtu, ready = std::move(ready)]() mutable {
      try {
        self.ns->enter();
        TunDevice tun = TunDevice::open(ifname);
        tun.configure(self.inner_cidr, mtu);
        tun.set_nonblocking();
        Descriptor udp{::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        if (udp.get() < 0) throw TestSetupError(errno_text("socket"));
        const sockaddr_in local = ipv4_endpoint(self.underlay_ip, kForwarderPort);
        const sockaddr_in remote = ipv4_endpoint(peer.underlay_ip, kForwarderPort);
        if (::bind(udp.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(udp.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
          throw TestSetupError(errno_text("UDP socket of the minimal forwarder"));
        }
        ready.set_value();
        run(tun.fd(), udp.get());
      } catch (...) {
        // Before the promise is kept the constructor rethrows it; later the thread simply ends.
        try {
          ready.set_exception(std::current_exception());
        } catch (const std::future_error&) {
        }
      }
    });
    started.get();
  }

  // Waits the way a node's thread does (tarnwick::common::kInstanceRuntimeSpin): after each pass it checks for
  // more work, yielding its CPU between checks, before it sleeps. A forwarder that slept at once would pay a
  // wake-up for every reply the node's thread finds awake, and its round trip would be no floor for the node's.
  void run(int tun, int udp) const {
    std::uint8_t buffer[65536];
    pollfd watched[3] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}, {stop.get(), POLLIN, 0}};
    for (;;) {
      int ready = 0;
      for (const auto until = std::chrono::steady_clock::now() + common::kInstanceRuntimeSpin;
           ready == 0 && std::chrono::steady_clock::now() < until;) {
        ready = ::poll(watched, 3, 0);
        if (ready == 0) sched_yield();
      }
      if (ready == 0) ready = ::poll(watched, 3, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[2].revents != 0) return;
      // Whatever is ready now, until each would block: a packet that cannot be sent is dropped, as a link would.
      for (ssize_t n; (n = ::read(tun, buffer, sizeof buffer)) > 0;) (void)::send(udp, buffer, n, 0);
      for (ssize_t n; (n = ::recv(udp, buffer, sizeof buffer, 0)) > 0;) (void)::write(tun, buffer, n);
    }
  }

  ~Forwarder() {
    if (!thread.joinable()) return;
    const std::uint64_t one = 1;
    (void)::write(stop.get(), &one, sizeof one);
    thread.join();
  }
};

MinimalForwarderLink::MinimalForwarderLink(Side a, Side b, int inner_mtu)
    : a_(std::make_unique<Forwarder>()), b_(std::make_unique<Forwarder>()) {
  a_->start(a, b, "mfa0", inner_mtu);
  b_->start(b, a, "mfb0", inner_mtu);
}

MinimalForwarderLink::~MinimalForwarderLink() = default;

}  // namespace tarnwick::mesh_lab

#pragma once
// A TUN device for tests that carry real IP traffic through a user-space data path: opened in the network namespace
// of the calling thread (enter a NetNs first, or open it inside NetNs::in), given an IPv4 address, an MTU and the
// up flag through ioctls on a socket of that same namespace, then read and written one IP packet at a time (no
// packet-information prefix). The device disappears when the object is destroyed (or close() is called). Needs
// root (CAP_NET_ADMIN) and /dev/net/tun; without them open() throws TestSetupError with the reason.
//
// With offloads asked for, every read and write carries a virtio-net header first (tun_offload.hpp), and the kernel
// is offered checksum and TCP segmentation offload (IPv4 and IPv6): its reads may then be TCP super-packets of up to
// 64 KiB or packets with the checksum left open, and writes may be super-packets. A kernel that refuses the offer
// still prefixes the header (offloads() tells which).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::testing {

class TunDevice {
 public:
  struct Options {
    bool offloads = false;
  };
  // Creates the device `name` (at most 15 bytes) in the calling thread's namespace.
  static TunDevice open(const std::string& name, Options options);
  static TunDevice open(const std::string& name) { return open(name, Options{}); }

  TunDevice(TunDevice&& other) noexcept;
  TunDevice& operator=(TunDevice&& other) noexcept;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  ~TunDevice();

  const std::string& name() const { return name_; }
  // The device's file descriptor (for an event loop that reads it); -1 once closed. Still owned by this object.
  int fd() const { return fd_; }
  // Reads and writes start with a virtio-net header.
  bool has_virtio_header() const { return virtio_header_; }
  // The kernel took the offer of checksum and segmentation offload.
  bool offloads() const { return offloads_; }

  // "10.1.2.3/24": address and netmask (the kernel then routes the subnet to the device once it is up).
  void set_address(const std::string& ipv4_cidr);
  void set_mtu(int mtu);
  // The packets the kernel queues for this descriptor's reader before it drops what it sends next (the kernel's
  // default is 500).
  void set_tx_queue_length(int packets);
  void up();
  // All three in the usual order.
  void configure(const std::string& ipv4_cidr, int mtu) {
    set_address(ipv4_cidr);
    set_mtu(mtu);
    up();
  }

  // Switches the descriptor to non-blocking reads and writes (for an event loop).
  void set_nonblocking();

  // Hands one IP packet to the kernel, as if it had arrived on the device (behind an empty virtio-net header on a
  // device that has one). Throws on failure.
  void write_packet(std::span<const std::uint8_t> packet);
  // The next packet the kernel sends out through the device, or nothing when none came within `wait`; as read
  // (with the virtio-net header first on a device that has one).
  std::optional<std::vector<std::uint8_t>> read_packet(std::chrono::milliseconds wait);

  void close();

 private:
  TunDevice(std::string name, int fd, bool virtio_header, bool offloads)
      : name_(std::move(name)), fd_(fd), virtio_header_(virtio_header), offloads_(offloads) {}
  void interface_ioctl(unsigned long request, void* ifreq, const char* what) const;

  std::string name_;
  int fd_ = -1;
  bool virtio_header_ = false;
  bool offloads_ = false;
};

}  // namespace velmora::testing

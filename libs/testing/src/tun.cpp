/*
 * Creates a Linux TUN interface for tests, configures it and moves packets through it. open()
 * attaches a descriptor to the named interface, the setters send ioctls through a short-lived
 * socket, and packets then travel one per read or write on the descriptor. When offloads are
 * requested, a virtio-net header precedes the IP packet in both directions. The object owns the
 * descriptor, and fd_ is -1 once it is closed or moved from.
 */
#include "velmora/testing/tun.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/tun_offload.hpp"

namespace velmora::testing {
namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The name must be shorter than IFNAMSIZ, as open() checks; the zeroed request then supplies the
// terminating null.
void copy_name(ifreq& request, const std::string& name) {
  std::memset(&request, 0, sizeof request);
  std::memcpy(request.ifr_name, name.data(), name.size());
}

}  // namespace

TunDevice TunDevice::open(const std::string& name, Options options) {
  if (name.empty() || name.size() >= IFNAMSIZ) throw TestSetupError("TUN device name '" + name + "' must be 1-15 bytes");
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw TestSetupError(errno_text("cannot open /dev/net/tun (a TUN test needs root and the tun module)"));
  ifreq request;
  copy_name(request, name);
  // IFF_NO_PI leaves out the kernel's packet information prefix, so a frame begins with the IP
  // packet or, if requested, the virtio-net header.
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (options.offloads ? IFF_VNET_HDR : 0));
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    const std::string why = errno_text("TUNSETIFF " + name + " (needs CAP_NET_ADMIN)");
    ::close(fd);
    throw TestSetupError(why);
  }
  bool offloads = false;
  if (options.offloads) {
    // The kernel must use the same header length that write_packet() prepends, or packet
    // boundaries would shift.
    int header_size = static_cast<int>(kVirtioNetHeaderSize);
    if (::ioctl(fd, TUNSETVNETHDRSZ, &header_size) != 0) {
      const std::string why = errno_text("TUNSETVNETHDRSZ " + name);
      ::close(fd);
      throw TestSetupError(why);
    }
    // A kernel that refuses the offer still works with the header: its reads are then never super-packets.
    offloads = ::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) == 0;
  }
  // The kernel writes the final name into the request, such as tun0 for the pattern tun%d. The two
  // flags differ when the header is in use but the offload offer was refused.
  return TunDevice(request.ifr_name, fd, options.offloads, offloads);
}

// The source is left with -1, so its destructor doesn't close the descriptor that moved here.
TunDevice::TunDevice(TunDevice&& other) noexcept
    : name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)), virtio_header_(other.virtio_header_),
      offloads_(other.offloads_) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
  if (this != &other) {
    close();
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    virtio_header_ = other.virtio_header_;
    offloads_ = other.offloads_;
  }
  return *this;
}

TunDevice::~TunDevice() { close(); }

void TunDevice::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void TunDevice::interface_ioctl(unsigned long request, void* ifreq_ptr, const char* what) const {
  // A socket of the calling thread's namespace: the interface is looked up there.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw TestSetupError(errno_text("socket for interface ioctls"));
  const int rc = ::ioctl(s, request, ifreq_ptr);
  // close() may change errno, so the ioctl's value is kept for the message.
  const int saved = errno;
  ::close(s);
  if (rc != 0) {
    errno = saved;
    throw TestSetupError(errno_text(std::string(what) + " on " + name_));
  }
}

void TunDevice::set_address(const std::string& ipv4_cidr) {
  const auto slash = ipv4_cidr.find('/');
  const std::string ip = ipv4_cidr.substr(0, slash);
  int prefix = 32;
  if (slash != std::string::npos) prefix = std::stoi(ipv4_cidr.substr(slash + 1));
  if (prefix < 0 || prefix > 32) throw TestSetupError("bad prefix length in " + ipv4_cidr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) throw TestSetupError("not an IPv4 address: " + ip);
  ifreq request;
  copy_name(request, name_);
  std::memcpy(&request.ifr_addr, &address, sizeof address);
  interface_ioctl(SIOCSIFADDR, &request, "SIOCSIFADDR");
  sockaddr_in mask{};
  mask.sin_family = AF_INET;
  // For /24, ~0u << 8 gives 0xFFFFFF00, or 255.255.255.0. Prefix 0 is handled apart because
  // shifting 32 bits by 32 is undefined.
  mask.sin_addr.s_addr = htonl(prefix == 0 ? 0u : ~0u << (32 - prefix));
  // The address and mask share a union in ifreq, so the request is rebuilt. The address goes first
  // because the kernel applies the mask to an existing one.
  copy_name(request, name_);
  std::memcpy(&request.ifr_netmask, &mask, sizeof mask);
  interface_ioctl(SIOCSIFNETMASK, &request, "SIOCSIFNETMASK");
}

void TunDevice::set_mtu(int mtu) {
  ifreq request;
  copy_name(request, name_);
  request.ifr_mtu = mtu;
  interface_ioctl(SIOCSIFMTU, &request, "SIOCSIFMTU");
}

void TunDevice::set_tx_queue_length(int packets) {
  ifreq request;
  copy_name(request, name_);
  request.ifr_qlen = packets;
  interface_ioctl(SIOCSIFTXQLEN, &request, "SIOCSIFTXQLEN");
}

void TunDevice::up() {
  ifreq request;
  copy_name(request, name_);
  // SIOCSIFFLAGS sets the flags as a whole, so the current ones are fetched and added to.
  interface_ioctl(SIOCGIFFLAGS, &request, "SIOCGIFFLAGS");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  interface_ioctl(SIOCSIFFLAGS, &request, "SIOCSIFFLAGS");
}

void TunDevice::set_nonblocking() {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) throw TestSetupError(errno_text("O_NONBLOCK"));
}

void TunDevice::write_packet(std::span<const std::uint8_t> packet) {
  std::uint8_t header[kVirtioNetHeaderSize] = {};
  iovec parts[2] = {{header, sizeof header}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  // The zeroed header asks for no checksum or segmentation work. Without virtio_header_ the array
  // is entered at index 1, so the packet goes out alone; writev keeps both parts in one frame.
  const int first = virtio_header_ ? 0 : 1;
  const std::size_t total = packet.size() + (virtio_header_ ? sizeof header : 0);
  const ssize_t n = ::writev(fd_, parts + first, 2 - first);
  if (n != static_cast<ssize_t>(total)) throw TestSetupError(errno_text("write to " + name_));
}

// Returns nullopt when nothing arrives in time. With offloads requested, the bytes still start
// with the virtio-net header, as TunReadSplit::parse expects.
std::optional<std::vector<std::uint8_t>> TunDevice::read_packet(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready < 0) throw TestSetupError(errno_text("poll on " + name_));
  if (ready == 0) return std::nullopt;
  // Sized for a 65535-byte IP packet plus header, since a TUN read drops whatever doesn't fit.
  std::vector<std::uint8_t> packet(65536 + kVirtioNetHeaderSize);
  const ssize_t n = ::read(fd_, packet.data(), packet.size());
  if (n < 0) {
    // On a nonblocking descriptor another reader may take the frame between poll and read; that
    // counts as no packet.
    if (errno == EAGAIN) return std::nullopt;
    throw TestSetupError(errno_text("read from " + name_));
  }
  packet.resize(static_cast<std::size_t>(n));
  return packet;
}

}  // namespace velmora::testing

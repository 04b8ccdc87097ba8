/*
 * Builds throw-away networks from Linux network namespaces by running the ip program: a lab makes
 * namespaces, joins them with veth pairs and bridges, and gives them addresses and routes. Set-up
 * commands go through must(), which turns a non-zero exit into a TestSetupError, while run() hands
 * the result back to the caller. A namespace object holds a name, used to run programs inside it,
 * and an open descriptor, used to move a thread into it.
 */
#include "velmora/testing/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "velmora/testing/setup_error.hpp"

namespace velmora::testing {
namespace {

constexpr std::string_view kPrefix = "vtst";
const std::filesystem::path kNetnsDir = "/var/run/netns";

std::string ip_program() {
  for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  throw TestSetupError("the ip program (iproute2) is missing: run scripts/install-deps.sh");
}

std::string must(const std::vector<std::string>& argv) {
  ProcessResult r = run_process(argv);
  if (r.exit_code != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw TestSetupError("network set-up failed: " + line + "-> " + r.err + r.out);
  }
  return r.out;
}

// A test process that crashed leaves its namespaces behind; names carry the creator's pid, so leftovers of
// processes that are gone are removed before new ones are made.
void remove_leftovers_once(const std::string& ip) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // With the error code, a folder that does not exist yet gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kPrefix, 0) != 0) continue;
      // "vtst1234-0-host" gives "1234"; names without a plain number there are left alone.
      const std::string digits = name.substr(kPrefix.size(), name.find('-') - kPrefix.size());
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t owner = static_cast<pid_t>(std::stol(digits));
      // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH means it is
      // gone; EPERM would mean it lives under another user.
      if (::kill(owner, 0) != 0 && errno == ESRCH) run_process({ip, "netns", "delete", name});
    }
  });
}

}  // namespace

// The descriptor is closed as well, since an open one keeps the namespace alive after its name is
// deleted.
NetNs::~NetNs() {
  if (fd_ >= 0) ::close(fd_);
  run_process({ip_program(), "netns", "delete", name_});
}

// Without a header line (-H), any output of ss means a listening socket. 500 rounds with pauses of
// 20 ms wait at least 10 s before giving up.
void NetNs::wait_listening(int port, Transport transport, const std::string& what) const {
  const std::string flags = transport == Transport::Tcp ? "-Hltn" : "-Hlun";
  for (int i = 0; i < 500; ++i) {
    if (!run({"ss", flags, "sport = :" + std::to_string(port)}).out.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw TestSetupError(what + " did not start listening on port " + std::to_string(port));
}

ProcessResult NetNs::run(const std::vector<std::string>& argv, const ProcessOptions& options) const {
  return run_process(wrap(argv), options);
}

std::string NetNs::command(const std::vector<std::string>& argv) const { return must(wrap(argv)); }

std::vector<std::string> NetNs::wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {ip_program(), "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// Moves only the calling thread; threads it starts afterwards inherit the namespace, those already
// running stay where they are.
void NetNs::enter() const {
  if (::setns(fd_, CLONE_NEWNET) != 0) {
    throw TestSetupError("setns into " + name_ + " failed: " + std::strerror(errno));
  }
}

NetLab::NetLab() {
  if (::geteuid() != 0) throw TestSetupError("network namespace tests need root (run make test as root)");
}

NetLab::~NetLab() {
  // Deleting a namespace removes the interfaces in it, and with a veth end its peer too.
  while (!namespaces_.empty()) namespaces_.pop_back();
}

// The reference stays valid while further namespaces are added, because the list holds pointers,
// and ends with the lab.
NetNs& NetLab::add_namespace(std::string_view hint) {
  static std::atomic<unsigned> counter{0};
  const std::string ip = ip_program();
  remove_leftovers_once(ip);
  // With pid 1234, the third namespace of the process with the hint "router" becomes
  // "vtst1234-2-router". The counter is shared by all labs of the process, so equal hints do not
  // clash.
  const std::string name = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                           std::string(hint.substr(0, 12));
  must({ip, "netns", "add", name});
  const std::string path = (kNetnsDir / name).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No NetNs object exists yet whose destructor would delete the namespace.
    run_process({ip, "netns", "delete", name});
    throw TestSetupError("cannot open " + path + ": " + std::strerror(errno));
  }
  namespaces_.push_back(std::make_unique<NetNs>(name, fd));
  NetNs& ns = *namespaces_.back();
  ns.command({ip, "link", "set", "lo", "up"});
  return ns;
}

void NetLab::add_veth(NetNs& a, const std::string& if_a, NetNs& b, const std::string& if_b) {
  const std::string ip = ip_program();
  // Both ends are created directly inside their namespaces, so no name is ever taken in the machine's own.
  must({ip, "link", "add", if_a, "netns", a.name(), "type", "veth", "peer", "name", if_b, "netns", b.name()});
  a.command({ip, "link", "set", if_a, "up"});
  b.command({ip, "link", "set", if_b, "up"});
}

void NetLab::add_bridge(NetNs& ns, const std::string& bridge) {
  const std::string ip = ip_program();
  ns.command({ip, "link", "add", bridge, "type", "bridge"});
  ns.command({ip, "link", "set", bridge, "up"});
}

// The interface and the bridge must both be in this namespace already.
void NetLab::attach(NetNs& ns, const std::string& ifname, const std::string& bridge) {
  ns.command({ip_program(), "link", "set", ifname, "master", bridge});
}

void NetLab::add_address(NetNs& ns, const std::string& ifname, const std::string& cidr) {
  const bool v6 = cidr.find(':') != std::string::npos;
  std::vector<std::string> argv = {ip_program()};
  if (v6) argv.push_back("-6");
  argv.insert(argv.end(), {"addr", "add", cidr, "dev", ifname});
  if (v6) argv.push_back("nodad");  // no duplicate-address wait: the address is usable at once
  ns.command(argv);
}

// The gateway decides the family, so "default" works as the destination for IPv4 and IPv6 alike.
void NetLab::add_route(NetNs& ns, const std::string& destination, const std::string& via) {
  std::vector<std::string> argv = {ip_program()};
  if (via.find(':') != std::string::npos) argv.push_back("-6");
  argv.insert(argv.end(), {"route", "add", destination, "via", via});
  ns.command(argv);
}

// These settings belong to the network namespace, so the machine's own forwarding is left as it
// is.
void NetLab::enable_forwarding(NetNs& ns) {
  ns.command({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  ns.command({"sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"});
}

}  // namespace velmora::testing

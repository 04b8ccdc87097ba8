#include "service/system_facts/linux_system_facts.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "velmora/base/trim.hpp"

namespace service::system_facts {

namespace {

// The blanks around the fields of /proc and /sys files.
constexpr std::string_view kLineBlanks = " \t\r\n";

SystemError unreadable(std::string message) { return SystemError{SystemErrorKind::Unreadable, std::move(message)}; }

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Runs getpwuid_r with a buffer that grows until the entry fits.
template <class F>
SystemResult<std::string> with_passwd(uid_t uid, F&& field) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) continue;
    if (rc != 0) return velmora::err(unreadable(std::string("user database: ") + std::strerror(rc)));
    if (!found) return velmora::err(SystemError{SystemErrorKind::NotFound, "no user database entry"});
    return std::string(field(entry));
  }
  return velmora::err(unreadable("user database entry too large"));
}

}  // namespace

LinuxSystemFacts::LinuxSystemFacts(LinuxRoots roots) : roots_(std::move(roots)) {}

std::optional<std::string> LinuxSystemFacts::home_from_environment() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::string(home);
}

SystemResult<std::filesystem::path> LinuxSystemFacts::home_of_real_user() {
  auto dir = with_passwd(getuid(), [](const passwd& p) { return p.pw_dir ? p.pw_dir : ""; });
  if (!dir) return velmora::err(std::move(dir).error());
  if (dir->empty()) return velmora::err(SystemError{SystemErrorKind::NotFound, "user has no home directory"});
  return std::filesystem::path(*dir);
}

std::uint32_t LinuxSystemFacts::effective_uid() { return static_cast<std::uint32_t>(geteuid()); }

SystemResult<std::string> LinuxSystemFacts::effective_user_name() {
  return with_passwd(geteuid(), [](const passwd& p) { return p.pw_name ? p.pw_name : ""; });
}

SystemResult<std::string> LinuxSystemFacts::executable_path() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(roots_.proc / "self/exe", ec);
  if (ec) return velmora::err(unreadable("executable path: " + ec.message()));
  return target.string();
}

SystemResult<std::string> LinuxSystemFacts::machine_uuid() {
  // /etc/machine-id is readable by every user, unlike the DMI product UUID, so the daemon and the user's
  // processes derive the same machine key from it.
  auto text = read_file(roots_.etc / "machine-id");
  if (!text) return velmora::err(unreadable("cannot read machine-id"));
  return machine_id_to_uuid(*text);
}

SystemResult<std::vector<LinkLayerAddress>> LinuxSystemFacts::link_layer_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return velmora::err(unreadable(std::string("getifaddrs: ") + std::strerror(errno)));
  std::vector<LinkLayerAddress> result;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    sockaddr_ll link{};
    std::memcpy(&link, entry->ifa_addr, sizeof(link));
    const std::size_t length = std::min<std::size_t>(link.sll_halen, sizeof(link.sll_addr));
    result.push_back(LinkLayerAddress{entry->ifa_name ? entry->ifa_name : "",
                                      std::vector<std::uint8_t>(link.sll_addr, link.sll_addr + length)});
  }
  freeifaddrs(list);
  return result;
}

SystemResult<std::string> LinuxSystemFacts::host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) {
    return velmora::err(unreadable(std::string("gethostname: ") + std::strerror(errno)));
  }
  return std::string(name);
}

SystemResult<DefaultRouteMac> LinuxSystemFacts::default_route_mac_address() {
  return get_default_route_mac_address();
}

CpuFacts LinuxSystemFacts::cpu_facts() {
  CpuFacts facts;
  auto info = read_file(roots_.proc / "cpuinfo");
  if (!info) return facts;
  std::istringstream lines(*info);
  std::string line;
  // Each block of /proc/cpuinfo is one logical CPU; physical cores are the distinct (package, core) pairs.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id, core_id;
  bool in_block = false;
  std::uint64_t block_mhz_hz = 0;
  auto finish_block = [&] {
    if (!in_block) return;
    if (!core_id.empty()) cores.insert({physical_id, core_id});
    if (facts.logical.back().frequency_hz == 0) facts.logical.back().frequency_hz = block_mhz_hz;
    in_block = false;
  };
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      if (velmora::trim_ascii(line, kLineBlanks).empty()) finish_block();
      continue;
    }
    const std::string key(velmora::trim_ascii(std::string_view(line).substr(0, colon), kLineBlanks));
    const std::string value(velmora::trim_ascii(std::string_view(line).substr(colon + 1), kLineBlanks));
    if (key == "processor") {
      finish_block();
      in_block = true;
      physical_id.clear();
      core_id.clear();
      block_mhz_hz = 0;
      LogicalCpu cpu;
      const std::string index = value;
      auto max_khz = read_file(roots_.sys / ("devices/system/cpu/cpu" + index) / "cpufreq/cpuinfo_max_freq");
      if (max_khz) {
        const std::string khz(velmora::trim_ascii(*max_khz, kLineBlanks));
        cpu.frequency_hz = std::strtoull(khz.c_str(), nullptr, 10) * 1000ULL;
      }
      facts.logical.push_back(cpu);
    } else if (!in_block) {
      continue;
    } else if (key == "model name") {
      facts.logical.back().brand = value;
    } else if (key == "cpu MHz") {
      block_mhz_hz = static_cast<std::uint64_t>(std::strtod(value.c_str(), nullptr) * 1e6);
    } else if (key == "physical id") {
      physical_id = value;
    } else if (key == "core id") {
      core_id = value;
    }
  }
  finish_block();
  if (!cores.empty()) facts.physical_cores = static_cast<std::uint32_t>(cores.size());
  return facts;
}

std::optional<std::string> LinuxSystemFacts::argument_zero() {
  auto cmdline = read_file(roots_.proc / "self/cmdline");
  if (!cmdline || cmdline->empty()) return std::nullopt;
  // The arguments are separated by NUL characters; the first one is argument zero.
  return cmdline->substr(0, cmdline->find('\0'));
}

}  // namespace service::system_facts

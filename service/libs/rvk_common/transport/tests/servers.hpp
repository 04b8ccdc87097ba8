#pragma once
// Outside servers the transport's interop tests start on loopback (tinyproxy, microsocks, dante, stunnel4, openssl
// s_server, python3-websockets), the test certificates, and the process settings those tests change.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/common/tls_cache.hpp"
#include "service/config/settings.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace service::transport::testing {

inline void require_program(const std::string& path, const std::string& package) {
  if (::access(path.c_str(), X_OK) != 0)
    throw velmora::testing::TestSetupError(path + " is missing: install " + package + " (scripts/install-deps.sh)");
}

// A port the kernel hands out on loopback, released again for a server to bind.
inline uint16_t free_port(bool v6 = false) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(*a);
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (fd >= 0) ::close(fd);
    throw velmora::testing::TestSetupError("no free loopback port");
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  const uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                 : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  ::close(fd);
  return port;
}

inline bool accepts_connections(uint16_t port, bool v6 = false) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ::close(fd);
  return rc == 0;
}

// A server process with its output kept in the test's folder; waits until its port accepts connections.
class Server {
 public:
  Server(const velmora::testing::TempDir& dir, const std::string& name, std::vector<std::string> argv, uint16_t port,
         bool v6 = false, std::map<std::string, std::string> env = {})
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    process_ = std::make_unique<velmora::testing::BackgroundProcess>(argv, env, out_.string(), err_.string());
    for (int i = 0; i < 200; ++i) {
      if (accepts_connections(port, v6)) return;
      if (!process_->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw velmora::testing::TestSetupError(name + " did not start listening on port " + std::to_string(port) + ": " +
                                           log());
  }
  std::string log() const {
    std::string text;
    if (std::filesystem::exists(out_)) text += velmora::testing::read_file(out_);
    if (std::filesystem::exists(err_)) text += velmora::testing::read_file(err_);
    return text;
  }

 private:
  std::filesystem::path out_, err_;
  std::unique_ptr<velmora::testing::BackgroundProcess> process_;
};

// The test certificates of oracles/make_certs.py (python3-cryptography).
class Certificates {
 public:
  explicit Certificates(const velmora::testing::TempDir& dir) : dir_(dir / "certs") {
    std::filesystem::create_directories(dir_);
    auto made = velmora::testing::run_oracle("make_certs.py", {dir_.string()});
    if (made.exit_code != 0) throw velmora::testing::TestSetupError("make_certs.py failed: " + made.err);
  }
  std::string pem(const std::string& name) const { return (dir_ / (name + ".pem")).string(); }
  std::string key(const std::string& name) const { return (dir_ / (name + ".key")).string(); }

 private:
  std::filesystem::path dir_;
};

using velmora::testing::ScopedEnv;

// The option "allow-insecure-tls-fallback" as an override for the object's life, with an empty TLS cache at
// both ends.
class InsecureTlsFallback {
 public:
  explicit InsecureTlsFallback(bool on) {
    common::reset_tls_cache();
    if (on) config::override_settings().set("allow-insecure-tls-fallback", "Y");
  }
  ~InsecureTlsFallback() {
    std::unique_lock lock(config::override_settings().mutex);
    config::override_settings().values.erase("allow-insecure-tls-fallback");
    lock.unlock();
    common::reset_tls_cache();
  }
  InsecureTlsFallback(const InsecureTlsFallback&) = delete;
  InsecureTlsFallback& operator=(const InsecureTlsFallback&) = delete;
};

}  // namespace service::transport::testing

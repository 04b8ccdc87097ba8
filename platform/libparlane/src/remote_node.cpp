// The mesh node process behind access from other networks, and the invitation text (see remote_node.hpp).

#include "velmora/platform/parlane/remote_node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "velmora/base/base64.hpp"

extern char** environ;

namespace velmora::platform::parlane {

namespace {

constexpr std::string_view kInvitationPrefix = "VL1-";

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A port nothing listens on at this moment, on `host`.
int free_port(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    return 0;
  }
  socklen_t len = sizeof(a);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

std::string remote_invitation_text(const RemoteInvitation& invitation) {
  const std::string body =
      nlohmann::json{{"network", invitation.network.name}, {"secret", invitation.network.secret},
                     {"address", invitation.address}}
          .dump();
  return std::string(kInvitationPrefix) +
         base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

std::optional<RemoteInvitation> read_remote_invitation(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!text.starts_with(kInvitationPrefix) || text.size() > 4096) return std::nullopt;
  auto bytes = base64_decode(text.substr(kInvitationPrefix.size()));
  if (!bytes) return std::nullopt;
  const auto body = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (!body.is_object() || body.size() != 3) return std::nullopt;
  RemoteInvitation out;
  for (auto [key, field] : {std::pair{"network", &out.network.name}, std::pair{"secret", &out.network.secret},
                            std::pair{"address", &out.address}}) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    *field = found->get<std::string>();
  }
  // The address becomes a peer of the node: only a TCP listener, nothing the node would read as an option.
  if (!out.address.starts_with("tcp://") || out.address.find_first_of(" \t\r\n") != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

std::string masked_invitation(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return text.starts_with(kInvitationPrefix) ? std::string(kInvitationPrefix) + "***" : std::string("***");
}

RemoteNetwork make_remote_network() { return RemoteNetwork{"vl-" + random_hex(8), random_hex(32)}; }

std::optional<std::filesystem::path> remote_component_beside_app() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::filesystem::path program = exe.parent_path() / "tarnwick-core";
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return program;
}

RemoteNode::~RemoteNode() { stop(); }

RemoteNode::RemoteNode(RemoteNode&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), listener_(std::move(other.listener_)), portal_(std::move(other.portal_)) {}

RemoteNode& RemoteNode::operator=(RemoteNode&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    listener_ = std::move(other.listener_);
    portal_ = std::move(other.portal_);
  }
  return *this;
}

std::string RemoteNode::start(const std::filesystem::path& program, const RemoteNetwork& network,
                              const std::string& listen_host, const std::vector<std::string>& peers) {
  stop();
  const int listen_port = free_port(listen_host);
  const int portal_port = free_port("127.0.0.1");
  if (listen_port == 0 || portal_port == 0) return "跨网组件无法取得端口";
  listener_ = "tcp://" + listen_host + ":" + std::to_string(listen_port);
  portal_ = "127.0.0.1:" + std::to_string(portal_port);

  std::vector<std::string> args = {program.string(), "--network-name", network.name, "--no-tun", "-l", listener_,
                                   "--rpc-portal", portal_, "--console-log-level", "off"};
  for (const std::string& peer : peers) {
    args.push_back("-p");
    args.push_back(peer);
  }
  // The secret goes through the environment, which only this user can read, and not the command line, which
  // every user of the computer can.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TW_")) env.emplace_back(*e);
  }
  env.push_back("TW_NETWORK_SECRET=" + network.secret);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  for (std::string& e : env) OPENSSL_cleanse(e.data(), e.size());
  if (rc != 0) return std::string("跨网组件无法启动: ") + std::strerror(rc);
  pid_ = child;
  return {};
}

bool RemoteNode::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void RemoteNode::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // The node ends its instances on SIGTERM; one that has not gone after five seconds is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

}  // namespace velmora::platform::parlane

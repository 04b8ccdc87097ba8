#include "product_machine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "velmora/paths/platform_paths.hpp"

namespace velmora::ui::main::product_testing {

namespace {

// What the display-system stand-in reads its machine from, and the grant values it knows.
constexpr const char* kStateDirVariable = "VELMORA_STATE_DIR";
constexpr const char* kStateFile = "display_system.json";
constexpr int kHidGranted = 0;
constexpr int kHidDenied = 1;
constexpr int kAudioAuthorized = 3;
constexpr int kAudioDenied = 2;

// Made before main, so that neither this process nor the core it loads has resolved a path yet.
[[maybe_unused]] ProductMachine& product_machine_at_start = ProductMachine::instance();

std::filesystem::path state_file(const std::filesystem::path& root) { return root / "state" / kStateFile; }

}  // namespace

ProductMachine& ProductMachine::instance() {
  static ProductMachine created;  // its directory goes at exit
  return created;
}

ProductMachine::ProductMachine() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velmora-mac-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no directory for the simulated Mac");
  root_ = pattern;
  std::filesystem::create_directories(root_ / "state");
  ::setenv(velmora::paths::PlatformPaths::kRootVariable, root_.c_str(), 1);
  ::setenv(kStateDirVariable, (root_ / "state").c_str(), 1);
}

ProductMachine::~ProductMachine() {
  stop_service();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void ProductMachine::reset() {
  // The stand-in's own machine (every privacy permission granted), with no app installed and no service.
  stop_service();
  remove_app();
  remove_daemon();
  std::error_code ec;
  std::filesystem::remove(state_file(root_), ec);
}

std::filesystem::path ProductMachine::service_socket() const {
  // Where the root service of the product listens for its own requests.
  return velmora::paths::PlatformPaths::current()->tmp() / "Velmora-service" / "ipc_service";
}

void ProductMachine::install_app(const std::string& app) {
  std::filesystem::create_directories(velmora::paths::PlatformPaths::current()->applications() / (app + ".app") /
                                      "Contents" / "MacOS");
}

void ProductMachine::remove_app(const std::string& app) {
  std::error_code ec;
  std::filesystem::remove_all(velmora::paths::PlatformPaths::current()->applications() / (app + ".app"), ec);
}

namespace {
std::filesystem::path daemon_list(const std::string& app) {
  return velmora::paths::PlatformPaths::current()->library() / "LaunchDaemons" /
         ("com.quorvel." + app + "_service.plist");
}
}  // namespace

void ProductMachine::install_daemon(const std::string& app) {
  const std::filesystem::path list = daemon_list(app);
  std::filesystem::create_directories(list.parent_path());
  std::ofstream(list) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Label</key>"
                      << "<string>com.quorvel." << app << "_service</string></dict></plist>\n";
}

void ProductMachine::remove_daemon(const std::string& app) {
  std::error_code ec;
  std::filesystem::remove(daemon_list(app), ec);
}

void ProductMachine::grant_all(bool granted) {
  set_grant("screen_capture", granted);
  set_grant("accessibility", granted);
  set_grant("input_monitoring", granted ? kHidGranted : kHidDenied);
  set_grant("audio", granted ? kAudioAuthorized : kAudioDenied);
}

void ProductMachine::set_grant(const std::string& member, const nlohmann::json& value) {
  // The machine as the stand-in has it: its grants unless this test changed them before.
  nlohmann::json state = {{"permissions",
                           {{"screen_capture", true},
                            {"accessibility", true},
                            {"input_monitoring", kHidGranted},
                            {"audio", kAudioAuthorized},
                            {"post_event", true},
                            {"os_major", 14},
                            {"appkit", 2487.0}}}};
  if (std::ifstream in(state_file(root_)); in) {
    nlohmann::json kept = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (kept.is_object()) state = std::move(kept);
  }
  state["permissions"][member] = value;
  // Replaced by a rename, as the stand-in writes it: the core never reads half a file.
  const std::filesystem::path temporary = root_ / "state" / "grants.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << state.dump();
  }
  // The stand-in reads the file again only when its inode, size or time changed. A quick second write of the same
  // size can get the freed inode back within one tick of the file clock: each write is stamped a step later.
  static std::filesystem::file_time_type stamp = std::filesystem::file_time_type::clock::now();
  stamp = std::max(stamp + std::chrono::milliseconds(1), std::filesystem::file_time_type::clock::now());
  std::filesystem::last_write_time(temporary, stamp);
  std::filesystem::rename(temporary, state_file(root_));
}

void ProductMachine::start_service() {
  if (listener_ >= 0) return;
  const std::filesystem::path path = service_socket();
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) throw std::runtime_error("service socket path too long: " + text);
  std::memcpy(address.sun_path, text.data(), text.size());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 16) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot listen on " + text);
  }
  acceptor_ = std::thread([listener = listener_, stop = stop_pipe_[0]] {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      // Nobody answers here: a caller that asks the service something sees the connection closed at once.
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) ::close(client);
    }
  });
}

void ProductMachine::stop_service() {
  if (listener_ < 0) return;
  (void)!::write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  listener_ = -1;
  stop_pipe_[0] = stop_pipe_[1] = -1;
  std::error_code ec;
  std::filesystem::remove(service_socket(), ec);
}

void ProductMachine::make_ready() {
  install_app();
  grant_all(true);
  install_daemon();
  start_service();
}

}  // namespace velmora::ui::main::product_testing

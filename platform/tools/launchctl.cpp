// Stand-in of the service manager's control tool, with the one verb the service uses:
//   launchctl print <domain>              exit 0 when the domain is known
//   launchctl print <domain>/<label>      the service's record, with "pid = N" while it runs
// What the stand-in knows lives in the JSON file launchd.json in the directory named by VELMORA_STATE_DIR, read
// under a shared flock (writers take it exclusively):
//   {"domains": {"gui/501": {"services": {"com.quorvel.Velmora_server": {"pid": 4242}}}}}
// Unknown domains and services are answered as the real tool does: a message on standard error and status 113.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

constexpr int kNotFound = 113;

nlohmann::json read_state() {
  const char* dir = std::getenv("VELMORA_STATE_DIR");
  if (dir == nullptr || *dir == '\0') return nlohmann::json::object();
  const std::string path = std::string(dir) + "/launchd.json";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nlohmann::json::object();
  std::string text;
  if (::flock(fd, LOCK_SH) == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  auto state = nlohmann::json::parse(text, nullptr, false);
  return state.is_object() ? state : nlohmann::json::object();
}

const nlohmann::json* member(const nlohmann::json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// "gui/501" or "user/501" is a domain; a third component names a service in it.
int print(const std::string& target) {
  const nlohmann::json state = read_state();
  const auto first = target.find('/');
  const auto second = first == std::string::npos ? std::string::npos : target.find('/', first + 1);
  const std::string domain_name = target.substr(0, second);
  const nlohmann::json* domains = member(state, "domains");
  const nlohmann::json* domain = domains ? member(*domains, domain_name) : nullptr;
  if (domain == nullptr) {
    std::fprintf(stderr, "Could not find domain for %s\n", domain_name.c_str());
    return kNotFound;
  }
  if (second == std::string::npos) {
    std::printf("%s = {\n\ttype = %s\n}\n", target.c_str(), domain_name.substr(0, first).c_str());
    return 0;
  }
  const std::string label = target.substr(second + 1);
  const nlohmann::json* services = member(*domain, "services");
  const nlohmann::json* service = services ? member(*services, label) : nullptr;
  if (service == nullptr) {
    std::fprintf(stderr, "Could not find service \"%s\" in domain for %s\n", label.c_str(), domain_name.c_str());
    return kNotFound;
  }
  const nlohmann::json* pid = member(*service, "pid");
  const bool running = pid != nullptr && pid->is_number_unsigned() && pid->get<unsigned long>() != 0;
  std::printf("%s = {\n\tactive count = %d\n\tstate = %s\n", target.c_str(), running ? 1 : 0,
              running ? "running" : "not running");
  if (running) std::printf("\tpid = %lu\n", pid->get<unsigned long>());
  std::printf("}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "print") return print(argv[2]);
  std::fprintf(stderr, "Usage: launchctl print <domain-target>|<service-target>\n");
  return 64;
}

// Stand-in of the service manager's control tool, with the verbs the service and the updater's swap script use:
//   launchctl print <domain>              exit 0 when the domain is known
//   launchctl print <domain>/<label>      the service's record, with "pid = N" while it runs (a job this tool
//                                         started runs while its process does)
//   launchctl bootstrap <domain> <plist>  starts the property list's job (its ProgramArguments, no shell) in a
//                                         session of its own, and records it under its Label with its pid
//   launchctl bootout <domain>/<label>    ends the job (SIGTERM, then SIGKILL after its ExitTimeOut, 20 s by
//                                         default) and forgets it
//   launchctl kickstart [-k] <service>    starts the job again unless it runs; -k ends a running one first
//   launchctl load [-w] <plist>           bootstrap into "system" as root, else into the caller's "gui/<uid>";
//   launchctl unload [-w] <plist>         bootout of the list's Label there; both exit 1 on any failure; with
//                                         "-S LoginWindow" (root) the domain is "login/<asid>", the audit session
//                                         "user/0" names
//   launchctl print user/0                also "asid = N" when the state gives the domain an "asid"
//   launchctl asuser <uid> <command...>   runs the command (looked up on PATH) as that user
// A domain is "system", or a kind and a number ("gui/501", "user/501", "login/100008"). "system" and "user/<uid>"
// always exist; the others only when listed. Jobs of "gui/<uid>" and "user/<uid>" run as that user when the tool
// runs as root. What the stand-in knows lives in the JSON file launchd.json in the directory named by
// VELMORA_STATE_DIR, read under a shared flock and changed under an exclusive one:
//   {"domains": {"gui/501": {"services": {"com.quorvel.Velmora_server": {"pid": 4242}}}}}
// A job the tool started is marked "launched" and carries its process's start time, so that a pid the kernel has
// since given to another process is never signalled nor printed as the job's. Unknown domains and services are answered as the real tool does: a message
// on standard error and status 113; a bootstrap that fails has status 5.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <plist/plist.h>

#include <nlohmann/json.hpp>

#include "velmora/base/read_whole.hpp"

namespace {

constexpr int kNotFound = 113;
int usage();
constexpr int kBootstrapFailed = 5;

std::string state_path() {
  const char* dir = std::getenv("VELMORA_STATE_DIR");
  if (dir == nullptr || *dir == '\0') return {};
  return std::string(dir) + "/launchd.json";
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

nlohmann::json parse_state(const std::string& text) {
  auto state = nlohmann::json::parse(text, nullptr, false);
  return state.is_object() ? state : nlohmann::json::object();
}

nlohmann::json read_state() {
  const std::string path = state_path();
  if (path.empty()) return nlohmann::json::object();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nlohmann::json::object();
  std::string text;
  if (::flock(fd, LOCK_SH) == 0) text = read_all(fd);
  ::close(fd);
  return parse_state(text);
}

// The state file held under an exclusive lock for a change; `save` replaces its content.
class LockedState {
 public:
  bool open() {
    const std::string path = state_path();
    if (path.empty()) {
      std::fprintf(stderr, "launchctl: VELMORA_STATE_DIR names no state folder\n");
      return false;
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) {
      std::fprintf(stderr, "launchctl: %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    state = parse_state(read_all(fd_));
    return true;
  }
  bool save() {
    const std::string text = state.dump(2) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return false;
    return ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  ~LockedState() {
    if (fd_ >= 0) ::close(fd_);
  }
  nlohmann::json state;

 private:
  int fd_ = -1;
};

const nlohmann::json* member(const nlohmann::json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct Target {
  std::string domain;
  std::string label;  // empty: the domain itself
};

// "system" has one component; "gui/501", "user/501", "login/<asid>" have two. What follows names a service.
std::optional<Target> parse_target(const std::string& text) {
  Target target;
  std::string rest;
  if (text == "system" || text.rfind("system/", 0) == 0) {
    target.domain = "system";
    rest = text.size() > 6 ? text.substr(7) : "";
    if (text.size() == 7) return std::nullopt;
  } else {
    const auto first = text.find('/');
    if (first == std::string::npos) return std::nullopt;
    const auto second = text.find('/', first + 1);
    target.domain = text.substr(0, second);
    rest = second == std::string::npos ? "" : text.substr(second + 1);
    if (second != std::string::npos && rest.empty()) return std::nullopt;
    const std::string kind = text.substr(0, first);
    if ((kind != "gui" && kind != "user" && kind != "login") || !all_digits(target.domain.substr(first + 1))) {
      return std::nullopt;
    }
  }
  if (rest.find('/') != std::string::npos) return std::nullopt;
  target.label = rest;
  return target;
}

bool always_exists(const std::string& domain) { return domain == "system" || domain.rfind("user/", 0) == 0; }

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), or empty when it is gone
// or a zombie.
std::optional<unsigned long long> start_time(long pid) {
  // Read with plain system calls: the file of a process that ends while it is read fails with ESRCH, which a
  // stream iterator throws.
  const auto read = velmora::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> after;  // fields 3 onwards
  while (fields >> field) after.push_back(field);
  if (after.size() < 20 || after[0] == "Z" || after[0] == "X") return std::nullopt;
  return std::stoull(after[19]);
}

// Whether the recorded pid is still the job this tool started (same start time).
bool same_process(const nlohmann::json& record) {
  const nlohmann::json* pid = member(record, "pid");
  const nlohmann::json* started = member(record, "start_time");
  if (pid == nullptr || !pid->is_number_unsigned() || started == nullptr || !started->is_number_unsigned()) {
    return false;
  }
  const auto now = start_time(pid->get<long>());
  return now && *now == started->get<unsigned long long>();
}

int print(const std::string& text) {
  const nlohmann::json state = read_state();
  const auto target = parse_target(text);
  const nlohmann::json* domains = member(state, "domains");
  const nlohmann::json* domain = target && domains ? member(*domains, target->domain) : nullptr;
  static const nlohmann::json kEmptyDomain = nlohmann::json::object();
  if (domain == nullptr && target && always_exists(target->domain)) domain = &kEmptyDomain;
  if (domain == nullptr) {
    std::fprintf(stderr, "Could not find domain for %s\n", target ? target->domain.c_str() : text.c_str());
    return kNotFound;
  }
  if (target->label.empty()) {
    std::printf("%s = {\n\ttype = %s\n", text.c_str(), target->domain.substr(0, target->domain.find('/')).c_str());
    // The audit session of the domain, when the state names one (root's session names the login window's).
    if (const nlohmann::json* asid = member(*domain, "asid"); asid != nullptr && asid->is_number_unsigned()) {
      std::printf("\tasid = %llu\n", asid->get<unsigned long long>());
    }
    std::printf("}\n");
    return 0;
  }
  const nlohmann::json* services = member(*domain, "services");
  const nlohmann::json* service = services ? member(*services, target->label) : nullptr;
  if (service == nullptr) {
    std::fprintf(stderr, "Could not find service \"%s\" in domain for %s\n", target->label.c_str(),
                 target->domain.c_str());
    return kNotFound;
  }
  const nlohmann::json* pid = member(*service, "pid");
  // A job this tool started runs while its process does; a record written by others is taken as it says.
  const bool started_here = member(*service, "launched") != nullptr;
  const bool running = pid != nullptr && pid->is_number_unsigned() && pid->get<unsigned long>() != 0 &&
                       (!started_here || same_process(*service));
  std::printf("%s = {\n\tactive count = %d\n\tstate = %s\n", text.c_str(), running ? 1 : 0,
              running ? "running" : "not running");
  if (running) std::printf("\tpid = %lu\n", pid->get<unsigned long>());
  std::printf("}\n");
  return 0;
}

struct Job {
  std::string label;
  std::vector<std::string> arguments;
  long exit_timeout = 20;
};

std::optional<Job> read_job(const std::string& path) {
  const auto file = velmora::read_whole_file(path);  // a directory in its place fails here rather than throwing
  if (!file) return std::nullopt;
  const std::string& data = *file;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<Job> job;
  if (plist_get_node_type(root) == PLIST_DICT) {
    Job read;
    plist_t label = plist_dict_get_item(root, "Label");
    plist_t arguments = plist_dict_get_item(root, "ProgramArguments");
    plist_t timeout = plist_dict_get_item(root, "ExitTimeOut");
    bool sound = label != nullptr && plist_get_node_type(label) == PLIST_STRING && arguments != nullptr &&
                 plist_get_node_type(arguments) == PLIST_ARRAY && plist_array_get_size(arguments) > 0;
    if (sound) {
      char* text = nullptr;
      plist_get_string_val(label, &text);
      read.label = text != nullptr ? text : "";
      std::free(text);
      sound = !read.label.empty() && read.label.find('/') == std::string::npos;
    }
    for (uint32_t i = 0; sound && i < plist_array_get_size(arguments); ++i) {
      plist_t item = plist_array_get_item(arguments, i);
      if (plist_get_node_type(item) != PLIST_STRING) {
        sound = false;
        break;
      }
      char* text = nullptr;
      plist_get_string_val(item, &text);
      read.arguments.emplace_back(text != nullptr ? text : "");
      std::free(text);
    }
    if (sound && timeout != nullptr && plist_get_node_type(timeout) == PLIST_UINT) {
      uint64_t value = 0;
      plist_get_uint_val(timeout, &value);
      read.exit_timeout = static_cast<long>(std::min<uint64_t>(value, 3600));
    }
    if (sound) job = std::move(read);
  }
  plist_free(root);
  return job;
}

// The uid a job of the domain runs as when the tool runs as root ("gui/501" and "user/501" run as 501).
std::optional<uid_t> domain_user(const std::string& domain) {
  if (domain.rfind("gui/", 0) != 0 && domain.rfind("user/", 0) != 0) return std::nullopt;
  const unsigned long uid = std::strtoul(domain.substr(domain.find('/') + 1).c_str(), nullptr, 10);
  if (uid == 0 || uid > 0xfffffffeUL) return std::nullopt;
  return static_cast<uid_t>(uid);
}

// Starts the job detached (its own session, reparented once the middle process ends) and returns its pid, or
// -1 with errno as the job's exec left it.
long start_job(const Job& job, std::optional<uid_t> user) {
  int pids[2];
  int errors[2];
  if (::pipe2(pids, O_CLOEXEC) != 0) return -1;
  if (::pipe2(errors, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  for (const std::string& argument : job.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t middle = ::fork();
  if (middle < 0) return -1;
  if (middle == 0) {
    const pid_t job_pid = ::fork();
    if (job_pid != 0) {
      const long sent = job_pid;
      (void)!::write(pids[1], &sent, sizeof sent);
      ::_exit(job_pid > 0 ? 0 : 1);
    }
    ::setsid();
    // Nothing of the caller's but the three standard streams (on /dev/null) reaches the job.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int failure = 0;
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) failure = errno;
    if (failure == 0 && user) {
      const passwd* entry = ::getpwuid(*user);
      const gid_t gid = entry != nullptr ? entry->pw_gid : static_cast<gid_t>(*user);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*user) != 0) failure = errno;
    }
    if (failure == 0) {
      ::execv(argv[0], argv.data());
      failure = errno;
    }
    (void)!::write(errors[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(pids[1]);
  ::close(errors[1]);
  long job_pid = -1;
  const bool got_pid = ::read(pids[0], &job_pid, sizeof job_pid) == static_cast<ssize_t>(sizeof job_pid);
  int status = 0;
  ::waitpid(middle, &status, 0);
  int failure = 0;
  // The error pipe closes without a word when the exec succeeds.
  const ssize_t n = ::read(errors[0], &failure, sizeof failure);
  ::close(pids[0]);
  ::close(errors[0]);
  if (!got_pid || job_pid <= 0) return -1;
  if (n == static_cast<ssize_t>(sizeof failure)) {
    errno = failure;
    return -1;
  }
  return job_pid;
}

int bootstrap(const std::string& domain_text, const std::string& plist_path) {
  const auto target = parse_target(domain_text);
  if (!target || !target->label.empty()) {
    std::fprintf(stderr, "Bootstrap failed: %d: Input/output error (not a domain: %s)\n", kBootstrapFailed,
                 domain_text.c_str());
    return kBootstrapFailed;
  }
  const auto job = read_job(plist_path);
  if (!job) {
    std::fprintf(stderr, "Bootstrap failed: %d: Input/output error (%s: no Label and ProgramArguments)\n",
                 kBootstrapFailed, plist_path.c_str());
    return kBootstrapFailed;
  }
  LockedState locked;
  if (!locked.open()) return kBootstrapFailed;
  nlohmann::json& domains = locked.state["domains"];
  if (!domains.is_object()) domains = nlohmann::json::object();
  if (!domains.contains(target->domain) && !always_exists(target->domain)) {
    std::fprintf(stderr, "Could not find domain for %s\n", target->domain.c_str());
    return kNotFound;
  }
  nlohmann::json& services = domains[target->domain]["services"];
  if (!services.is_object()) services = nlohmann::json::object();
  if (services.contains(job->label)) {
    std::fprintf(stderr, "Bootstrap failed: %d: Input/output error (service already loaded: %s)\n", kBootstrapFailed,
                 job->label.c_str());
    return kBootstrapFailed;
  }
  const std::optional<uid_t> user = ::geteuid() == 0 ? domain_user(target->domain) : std::nullopt;
  const long pid = start_job(*job, user);
  if (pid < 0) {
    std::fprintf(stderr, "Bootstrap failed: %d: Input/output error (%s: %s)\n", kBootstrapFailed,
                 job->arguments[0].c_str(), std::strerror(errno));
    return kBootstrapFailed;
  }
  // A job that has already ended gets no start time, so that its pid is never taken for it again.
  nlohmann::json record = {
      {"pid", pid}, {"exit_timeout", job->exit_timeout}, {"launched", true}, {"arguments", job->arguments}};
  if (const auto started = start_time(pid)) record["start_time"] = *started;
  services[job->label] = record;
  if (!locked.save()) {
    std::fprintf(stderr, "launchctl: cannot record %s: %s\n", job->label.c_str(), std::strerror(errno));
    return kBootstrapFailed;
  }
  return 0;
}

void end_job(const nlohmann::json& record) {
  if (!same_process(record)) return;  // gone already, or a job this tool did not start
  const long pid = record["pid"].get<long>();
  const nlohmann::json* timeout = member(record, "exit_timeout");
  const long seconds = timeout != nullptr && timeout->is_number_unsigned() ? timeout->get<long>() : 20;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (same_process(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (same_process(record)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

int bootout(const std::string& text) {
  const auto target = parse_target(text);
  if (!target || target->label.empty()) {
    std::fprintf(stderr, "Boot-out failed: %d: Could not find specified service (%s)\n", kNotFound, text.c_str());
    return kNotFound;
  }
  LockedState locked;
  if (!locked.open()) return 1;
  nlohmann::json* domains = locked.state.contains("domains") ? &locked.state["domains"] : nullptr;
  nlohmann::json* domain = domains && domains->is_object() && domains->contains(target->domain)
                               ? &(*domains)[target->domain]
                               : nullptr;
  nlohmann::json* services = domain && domain->is_object() && domain->contains("services") ? &(*domain)["services"]
                                                                                           : nullptr;
  if (services == nullptr || !services->is_object() || !services->contains(target->label)) {
    std::fprintf(stderr, "Boot-out failed: %d: Could not find specified service\n", kNotFound);
    return kNotFound;
  }
  end_job((*services)[target->label]);
  services->erase(target->label);
  return locked.save() ? 0 : 1;
}

// kickstart [-k] <service-target>: starts a job of this tool's again when it does not run; with -k a running one is
// ended first (as bootout ends it). Status 113 for an unknown service, 5 when it cannot be started.
int kickstart(const std::string& text, bool kill_first) {
  const auto target = parse_target(text);
  if (!target || target->label.empty()) {
    std::fprintf(stderr, "Could not find service \"%s\"\n", text.c_str());
    return kNotFound;
  }
  LockedState locked;
  if (!locked.open()) return 1;
  nlohmann::json& domains = locked.state["domains"];
  if (!domains.is_object() || !domains.contains(target->domain) || !domains[target->domain].is_object() ||
      !domains[target->domain].contains("services") || !domains[target->domain]["services"].is_object() ||
      !domains[target->domain]["services"].contains(target->label)) {
    std::fprintf(stderr, "Could not find service \"%s\" in domain for %s\n", target->label.c_str(),
                 target->domain.c_str());
    return kNotFound;
  }
  nlohmann::json& record = domains[target->domain]["services"][target->label];
  const nlohmann::json* arguments = record.is_object() ? member(record, "arguments") : nullptr;
  Job job;
  job.label = target->label;
  if (arguments != nullptr && arguments->is_array()) {
    for (const auto& argument : *arguments) {
      if (argument.is_string()) job.arguments.push_back(argument.get<std::string>());
    }
  }
  if (job.arguments.empty() || job.arguments.size() != arguments->size()) {
    std::fprintf(stderr, "launchctl kickstart: %s was not started by this tool\n", text.c_str());
    return kBootstrapFailed;
  }
  if (const nlohmann::json* timeout = member(record, "exit_timeout"); timeout && timeout->is_number_unsigned()) {
    job.exit_timeout = timeout->get<long>();
  }
  if (same_process(record)) {
    if (!kill_first) return 0;
    end_job(record);
  }
  const std::optional<uid_t> user = ::geteuid() == 0 ? domain_user(target->domain) : std::nullopt;
  const long pid = start_job(job, user);
  if (pid < 0) {
    std::fprintf(stderr, "launchctl kickstart: %s: %s\n", job.arguments[0].c_str(), std::strerror(errno));
    record.erase("start_time");
    record["pid"] = 0;
    locked.save();
    return kBootstrapFailed;
  }
  record["pid"] = pid;
  record.erase("start_time");
  if (const auto started = start_time(pid)) record["start_time"] = *started;
  return locked.save() ? 0 : 1;
}

// The older verbs name the property list alone: its job goes to the system domain when the tool runs as root,
// to the caller's GUI domain otherwise.
std::string legacy_domain() { return ::geteuid() == 0 ? "system" : "gui/" + std::to_string(::geteuid()); }

// With "-S LoginWindow" (root only) the job goes to the login window's domain: "login/<asid>" of the audit session
// root's domain "user/0" names. Empty when there is none.
std::string login_window_domain() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "launchctl: only root may load into the LoginWindow session\n");
    return {};
  }
  const nlohmann::json state = read_state();
  const nlohmann::json* domains = member(state, "domains");
  const nlohmann::json* root_domain = domains ? member(*domains, "user/0") : nullptr;
  const nlohmann::json* asid = root_domain ? member(*root_domain, "asid") : nullptr;
  if (asid == nullptr || !asid->is_number_unsigned()) {
    std::fprintf(stderr, "launchctl: no LoginWindow session\n");
    return {};
  }
  return "login/" + std::to_string(asid->get<unsigned long long>());
}

int unload(const std::string& domain, const std::string& plist_path) {
  const auto job = read_job(plist_path);
  if (!job) {
    std::fprintf(stderr, "%s: no Label and ProgramArguments\n", plist_path.c_str());
    return 1;
  }
  return bootout(domain + "/" + job->label) == 0 ? 0 : 1;
}

// load/unload [-w] [-S LoginWindow] <plist>: -w (also clear the job's disabled mark) changes nothing here, the
// stand-in keeps no such mark. Any failure is status 1.
int legacy(bool loading, int argc, char** argv) {
  std::string domain = legacy_domain();
  int at = 2;
  if (at < argc - 1 && std::string_view(argv[at]) == "-w") ++at;
  if (at + 1 < argc - 1 && std::string_view(argv[at]) == "-S") {
    if (std::string_view(argv[at + 1]) != "LoginWindow") {
      std::fprintf(stderr, "launchctl: unknown session type %s\n", argv[at + 1]);
      return 1;
    }
    domain = login_window_domain();
    if (domain.empty()) return 1;
    at += 2;
  }
  if (at != argc - 1) return usage();
  if (loading) return bootstrap(domain, argv[at]) == 0 ? 0 : 1;
  return unload(domain, argv[at]);
}

// Runs the command as the user (uid, that user's primary group, no supplementary groups); only root may.
int asuser(const std::string& uid_text, char** command) {
  if (!all_digits(uid_text) || std::strtoul(uid_text.c_str(), nullptr, 10) > 0xfffffffeUL) {
    std::fprintf(stderr, "launchctl asuser: not a uid: %s\n", uid_text.c_str());
    return 64;
  }
  const auto uid = static_cast<uid_t>(std::strtoul(uid_text.c_str(), nullptr, 10));
  if (uid != ::geteuid()) {
    const passwd* entry = ::getpwuid(uid);
    const gid_t gid = entry != nullptr ? entry->pw_gid : static_cast<gid_t>(uid);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      std::fprintf(stderr, "launchctl asuser: %s\n", std::strerror(errno));
      return 1;
    }
  }
  ::execvp(command[0], command);
  std::fprintf(stderr, "launchctl asuser: %s: %s\n", command[0], std::strerror(errno));
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "Usage: launchctl print <domain-target>|<service-target>\n"
               "       launchctl bootstrap <domain-target> <plist>\n"
               "       launchctl bootout <service-target>\n"
               "       launchctl kickstart [-k] <service-target>\n"
               "       launchctl load [-w] [-S LoginWindow] <plist>\n"
               "       launchctl unload [-w] [-S LoginWindow] <plist>\n"
               "       launchctl asuser <uid> <command> [argument...]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view verb = argc > 1 ? argv[1] : "";
  if (argc == 3 && verb == "print") return print(argv[2]);
  if (argc == 4 && verb == "bootstrap") return bootstrap(argv[2], argv[3]);
  if (argc == 3 && verb == "bootout") return bootout(argv[2]);
  if (argc >= 3 && (verb == "load" || verb == "unload")) return legacy(verb == "load", argc, argv);
  if (argc >= 4 && verb == "asuser") return asuser(argv[2], argv + 3);
  if (argc == 3 && verb == "kickstart") return kickstart(argv[2], false);
  if (argc == 4 && verb == "kickstart" && std::string_view(argv[2]) == "-k") return kickstart(argv[3], true);
  return usage();
}

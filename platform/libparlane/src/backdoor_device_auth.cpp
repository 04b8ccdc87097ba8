// The test backdoor's producer of device-authorisation records: what the core's connection handling would add.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "service/config/config.hpp"
#include "service/device_auth/controller_policy.hpp"
#include "service/file_progress/file_progress.hpp"
#include "service/history/incoming_history.hpp"
#include "service/pairing/pairing_requests.hpp"
#include "velmora/platform/parlane/test_backdoor.h"

#define PARLANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using nlohmann::json;
namespace pairing = service::pairing;
namespace progress = service::file_progress;

struct Delivered {
  std::mutex mutex;  // guards everything below
  json cancels = json::array();
  int actions = 0;
};
Delivered& delivered() {
  static Delivered& d = *new Delivered;
  return d;
}

std::string text(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) throw json::type_error::create(302, key, nullptr);
  return found->get<std::string>();
}
template <class T>
T number(const json& object, const char* key, T fallback) {
  auto found = object.find(key);
  if (found == object.end()) return fallback;
  return found->get<T>();
}

std::string decision_text(pairing::Decision d) {
  switch (d) {
    case pairing::Decision::Allowed: return "allowed";
    case pairing::Decision::Refused: return "refused";
    default: return "awaiting";
  }
}

progress::FileProgressSnapshot snapshot_of(const json& item) {
  progress::FileProgressSnapshot s;
  s.version = number<std::uint8_t>(item, "version", 1);
  s.task_id = item.value("task_id", "");
  s.sequence = number<std::uint64_t>(item, "sequence", 0);
  s.direction = item.value("direction", "");
  s.source = item.value("source", "");
  s.phase = item.value("phase", "");
  s.name = item.value("name", "");
  if (auto total = item.find("total"); total != item.end() && !total->is_null()) s.total = total->get<std::uint64_t>();
  s.done = number<std::uint64_t>(item, "done", 0);
  s.items = number<std::uint32_t>(item, "items", 0);
  s.completed_items = number<std::uint32_t>(item, "completed_items", 0);
  s.detail = item.value("detail", "");
  s.error_code = item.value("error_code", "");
  s.cancelable = item.value("cancelable", false);
  s.confirmation = item.value("confirmation", "");
  s.key = item.value("key", "");
  s.conn = number<std::int32_t>(item, "conn", 0);
  s.peer = item.value("peer", "");
  s.peer_key = item.value("peer_key", "");
  s.remote = item.value("remote", false);
  s.updated = number<std::uint64_t>(item, "updated", 0);
  if (auto cancel = item.find("cancel"); cancel != item.end()) {
    if (cancel->is_string() && (*cancel == "accept" || *cancel == "refuse")) {
      const bool accept = *cancel == "accept";
      s.cancel_action = [accept] {
        std::lock_guard lock(delivered().mutex);
        ++delivered().actions;
        return accept;
      };
    } else {
      const auto ms = std::chrono::milliseconds(cancel->get<std::int64_t>());
      s.cancel_action = [ms] {
        std::this_thread::sleep_for(ms);
        std::lock_guard lock(delivered().mutex);
        ++delivered().actions;
        return true;
      };
    }
  }
  return s;
}

void apply(const json& command) {
  const auto now = std::chrono::steady_clock::now();
  if (auto p = command.find("pairing"); p != command.end()) {
    **pairing::pairing_lock().lock() = pairing::PairingRequest{
        text(*p, "id"), text(*p, "address"), text(*p, "code"),
        now + std::chrono::seconds(number<std::int64_t>(*p, "seconds", 30)), pairing::Decision::Awaiting};
  } else if (auto c = command.find("controller"); c != command.end()) {
    const std::string account = text(*c, "account");
    auto policy = service::device_auth::load_controller_policy(service::device_auth::controller_policy_path(account));
    **pairing::controller_request_lock().lock() = pairing::ControllerRequest{
        text(*c, "id"), account, text(*c, "controller_key"), text(*c, "address"),
        now - std::chrono::milliseconds(number<std::int64_t>(*c, "age_ms", 0)), policy ? policy->revision : 0,
        pairing::Decision::Awaiting};
  } else if (auto d = command.find("device"); d != command.end()) {
    pairing::DeviceAuthRequest request{text(*d, "name"), text(*d, "account"), text(*d, "code"),
                                       now - std::chrono::milliseconds(number<std::int64_t>(*d, "age_ms", 0)),
                                       pairing::Decision::Awaiting, "", ""};
    (*pairing::device_request_lock().lock())->emplace_back(text(*d, "id"), std::move(request));
  } else if (auto list = command.find("progress"); list != command.end()) {
    std::vector<progress::FileProgressSnapshot> snapshots;
    for (const auto& item : list->get_ref<const json::array_t&>()) snapshots.push_back(snapshot_of(item));
    (*progress::file_progress_store().lock())->snapshots = std::move(snapshots);
  } else if (auto h = command.find("handler"); h != command.end()) {
    const auto conn = h->at("conn").get<std::int32_t>();
    progress::CancelHandler handler{[conn](const progress::CancelMessage& m) {
                                      std::lock_guard lock(delivered().mutex);
                                      delivered().cancels.push_back({{"conn", conn}, {"task_id", m.task_id}, {"tag", m.tag}});
                                    },
                                    h->value("enabled", true)};
    (*progress::file_progress_store().lock())->handlers[conn] = std::move(handler);
  } else if (auto g = command.find("grants"); g != command.end()) {
    service::config::Config::set_option("velmora-device-grants-v1", g->get<std::string>());
  } else if (auto y = command.find("history"); y != command.end()) {
    const auto path = service::history::incoming_history_path(text(*y, "account"));
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text(*y, "toml");
  } else {
    throw json::other_error::create(501, "unknown command", nullptr);
  }
}

}  // namespace

PARLANE_EXPORT bool parlane_test_device_auth(const char* command_json) {
  if (command_json == nullptr) return false;
  try {
    const json command = json::parse(command_json);
    if (!command.is_object() || command.size() != 1) return false;
    apply(command);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

PARLANE_EXPORT char* parlane_test_device_auth_state(void) {
  json state;
  {
    auto p = pairing::pairing_lock().lock();
    state["pairing"] = !p ? "broken" : ((*p)->id ? decision_text((*p)->decision) : "none");
  }
  {
    auto c = pairing::controller_request_lock().lock();
    state["controller"] = !c ? "broken" : ((*c)->id ? decision_text((*c)->decision) : "none");
  }
  json devices = json::object();
  if (auto t = pairing::device_request_lock().lock()) {
    for (const auto& [id, request] : **t) devices[id] = decision_text(request.decision);
  }
  state["devices"] = devices;
  {
    std::lock_guard lock(delivered().mutex);
    state["cancels"] = delivered().cancels;
    state["actions"] = delivered().actions;
  }
  const std::string out = state.dump();
  auto* copy = static_cast<char*>(std::malloc(out.size() + 1));
  std::memcpy(copy, out.c_str(), out.size() + 1);
  return copy;
}

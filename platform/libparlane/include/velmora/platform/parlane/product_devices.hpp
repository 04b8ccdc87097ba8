#pragma once
// The product home's records in the stand-in core: the LAN devices, the recent connection records, the saved
// cross-network peers and their peer keys; the outgoing pairing and its stages; the pending incoming request that
// counts its seconds down on the core's clock; the system-login account the loopback peer checks; and the
// installer's stages. Tests fill and move them through the backdoor (parlane_test_product); the UI reads and
// writes them through the product keys. Every function needs the core's state mutex.

#include "velmora/platform/parlane/update_downloads.hpp"
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "velmora/platform/parlane/remote_node.hpp"

namespace velmora::platform::parlane {

struct Session;

struct IncomingRequest {
  nlohmann::ordered_json request;  // "id", "kind", "address", "code", "legacy" (and "controller_key" for records)
  int64_t lapses_ms = 0;           // on the core's clock
};

struct SystemLoginAccount {
  std::string user;
  std::string password;  // in memory only; never logged, never stored
  ~SystemLoginAccount();
};

struct ProductDevices {
  nlohmann::ordered_json lan = nlohmann::ordered_json::array();
  nlohmann::ordered_json recent = nlohmann::ordered_json::array();
  nlohmann::ordered_json remote_peers = nlohmann::ordered_json::array();
  std::map<std::string, std::string> peer_keys;  // address or id -> the device's key
  std::set<std::string> paired;                  // targets whose pairing was saved
  bool require_pairing = false;                  // a connection to an unpaired target answers "pair-required"
  // The outgoing pairing: its state object, and whether its stages move by the clock (else the backdoor moves them).
  nlohmann::ordered_json pairing = nlohmann::ordered_json::object();
  bool pairing_by_clock = false;
  int64_t pairing_started_ms = 0;
  std::optional<IncomingRequest> incoming;
  nlohmann::ordered_json decisions = nlohmann::ordered_json::array();  // {"id", "allow"} as the UI sent them
  nlohmann::ordered_json forgotten = nlohmann::ordered_json::array();  // {"key", "value"} of each forget
  int64_t clock_offset_ms = 0;  // added to the steady clock by the backdoor
  std::optional<SystemLoginAccount> login;
  nlohmann::ordered_json login_attempts = nlohmann::ordered_json::array();  // {"user", "accepted"}, no password
  nlohmann::ordered_json install_info = nlohmann::ordered_json{{"installed", true}, {"version", "0.1.0"}, {"build", ""}};
  nlohmann::ordered_json install_state = nlohmann::ordered_json{{"stage", "done"}, {"message", ""}};
  nlohmann::ordered_json install_writes = nlohmann::ordered_json::array();
  // Access from other networks: the node process while the switch is on, and where its program is looked for
  // (beside the app unless the backdoor named another folder).
  RemoteNode remote_node;
  std::set<std::string> remote_removed;  // "vlr-" peers the user removed, kept away while the node routes to them
  std::optional<std::filesystem::path> remote_component_dir;
  // Upstream release downloads (shared so that the records can be replaced whole; a reset ends them).
  std::shared_ptr<UpdateDownloads> downloads = std::make_shared<UpdateDownloads>();
};

// The saved cross-network peers brought up to date from the node's routes: a routed peer is online (and saved when
// new), the others are not.
void refresh_remote_peers();

// The core's clock in milliseconds: the steady clock plus what the backdoor advanced.
int64_t product_now_ms();

// The answer to a product key this family keeps, or none for a key it does not know.
std::optional<std::string> read_product_device_key(const std::string& key);
// The setting result of a product write this family keeps, or none for a key it does not know.
std::optional<std::string> write_product_device_key(const std::string& key, const std::string& value);

// One backdoor command (see parlane_test_product); false for an unknown command or a member of the wrong type.
bool product_backdoor_command(const nlohmann::json& command);
// What the UI did with the records: decisions, forgets, login attempts, install writes, the pairing.
nlohmann::ordered_json product_backdoor_state();

// The loopback peer's system login: true when the session may go on (no account set, or its login passed). A
// session that must log in first is sent the "velmora-system-login" message box.
bool product_login_gate(Session& s);
// A login of the session (FFI.login): checks it against the account and either lets the session go on or asks
// again with the refusal. True when the session was waiting for a system login.
bool product_login_answer(Session& s, const std::string& user, const std::string& password);

}  // namespace velmora::platform::parlane

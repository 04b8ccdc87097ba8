#pragma once
// This installation as the account server sees it: the texts every login and sign-in request carries.

#include <nlohmann/json.hpp>
#include <string>

namespace velmora::platform::parlane {

// A stable id of this installation, derived from the machine key source by a one-way hash: the key source itself
// protects the stored secrets and never leaves the computer. Standard Base64 of 32 bytes.
std::string installation_uuid();

// {"os", "type", "name"}: the operating system, "client", and the computer's host name.
nlohmann::ordered_json login_device_info();

// The account server's address with blanks and trailing "/" removed; empty when there is none.
std::string account_server_address();

}  // namespace velmora::platform::parlane

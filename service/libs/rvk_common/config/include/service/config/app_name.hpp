#pragma once
// The process-wide organisation and application names from which every configuration, log and IPC path is built.

#include <string>

namespace service::config {

inline constexpr const char* kOrg = "com.quorvel";
inline constexpr const char* kInitialAppName = "Parlane";
inline constexpr const char* kProductAppName = "Velmora";

// A copy of the application name, read under its shared lock. Never fails.
std::string get_app_name();
// A copy of the organisation name.
std::string get_org();
// Replaces the application name under its exclusive lock (the custom client configuration's "app-name").
void set_app_name(std::string name);
// The service's start-up step: the application name becomes "Velmora".
void set_product_app_name();

}  // namespace service::config

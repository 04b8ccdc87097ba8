#pragma once
// The display service's registry of displays by decimal id text. Nothing in the service adds to it; closing a
// virtual display drops its entry.
//
// Threads: any; the registry has a reader-writer lock, taken for writing to change it.

#include <string>
#include <string_view>
#include <vector>

namespace service::server {

void add_display_service_entry(std::string id_text);
// Removes the entry of that id text, if there is one.
void forget_display_service_entry(std::string_view id_text);
std::vector<std::string> display_service_entries();

}  // namespace service::server

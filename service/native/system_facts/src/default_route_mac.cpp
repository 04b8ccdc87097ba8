// The default route's interface and its hardware address, as the platform's tools print them.
#include <string>

#include "service/system_facts/system_facts.hpp"
#include "service/tools/tools.hpp"
#include "velmora/base/hex.hpp"
#include "velmora/base/utf8.hpp"

namespace service::system_facts {

namespace {

// Six groups of two hexadecimal digits separated by ":" at `text[at..at+17)`.
bool mac_at(std::string_view text, std::size_t at) {
  if (text.size() - at < 17) return false;
  for (std::size_t i = 0; i < 17; ++i) {
    const char c = text[at + i];
    if (i % 3 == 2 ? c != ':' : velmora::hex_value(c) < 0) return false;
  }
  return true;
}

SystemResult<std::string> run_for_text(std::string_view tool, const std::vector<std::string>& arguments) {
  auto output = tools::run_tool(tool, arguments);
  if (!output) return velmora::err(SystemError{SystemErrorKind::Unreadable, "failed to run " + std::string(tool)});
  // The exit status is not looked at: what the tool printed decides.
  if (!velmora::is_valid_utf8(output->out)) {
    return velmora::err(SystemError{SystemErrorKind::BadFormat, std::string(tool) + " output is not UTF-8"});
  }
  return std::move(output->out);
}

}  // namespace

SystemResult<std::string> default_route_interface(std::string_view route_output) {
  for (std::string_view line : tools::split_lines(route_output)) {
    if (line.find("interface") == std::string_view::npos) continue;
    const auto words = tools::split_fields(line);
    if (words.empty()) break;
    return std::string(words.back());
  }
  return velmora::err(SystemError{SystemErrorKind::NotFound, "interface not found"});
}

SystemResult<std::string> mac_address_in(std::string_view output) {
  for (std::size_t at = 0; at + 17 <= output.size(); ++at) {
    if (!mac_at(output, at)) continue;
    return std::string(output.substr(at, 17));
  }
  return velmora::err(SystemError{SystemErrorKind::BadFormat, "wrong mac format"});
}

SystemResult<DefaultRouteMac> get_default_route_mac_address() {
  VELMORA_TRY(std::string routes, run_for_text("route", {"-n", "get", "default"}));
  VELMORA_TRY(std::string interface_name, default_route_interface(routes));
  VELMORA_TRY(std::string ports, run_for_text("networksetup", {"-getmacaddress", interface_name}));
  VELMORA_TRY(std::string mac, mac_address_in(ports));
  return DefaultRouteMac{std::move(interface_name), std::move(mac)};
}

}  // namespace service::system_facts

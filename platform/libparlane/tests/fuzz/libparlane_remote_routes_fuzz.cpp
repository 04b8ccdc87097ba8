// The mesh node's portal answers the route request with bytes off a socket. Byte 0 splits the rest into two
// arrivals; the reader must end, fail or give routes, and give the same whichever way the bytes were split.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmora/platform/parlane/remote_portal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  using velmora::platform::parlane::RemoteRouteReply;
  RemoteRouteReply whole(1);
  auto at_once = whole.feed(bytes);
  RemoteRouteReply parts(1);
  auto first = parts.feed(bytes.substr(0, split));
  auto second = first ? first : parts.feed(bytes.substr(split));
  if (at_once.has_value() != second.has_value()) std::abort();
  if (at_once && at_once->size() != second->size()) std::abort();
  return 0;
}

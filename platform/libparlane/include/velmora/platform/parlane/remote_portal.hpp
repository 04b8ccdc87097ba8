#pragma once
// The routes of the running mesh node, asked from its management portal: each route is another device of the
// network that the node can reach now.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::parlane {

struct RemoteRoute {
  uint32_t peer_id = 0;
  std::string hostname;
  std::string instance_id;
};

// The frame that asks for the route list, under transaction `id`.
std::string remote_route_request(int64_t id);
// Takes frames from the portal's bytes as they arrive. Returns the routes once every piece of transaction `id`
// has come, nullopt while more are needed; `failed` is set on bytes no portal sends or an error reply.
class RemoteRouteReply {
 public:
  explicit RemoteRouteReply(int64_t id) : id_(id) {}
  std::optional<std::vector<RemoteRoute>> feed(std::string_view bytes);
  bool failed() const { return failed_; }

 private:
  int64_t id_;
  std::string buffer_;
  std::vector<std::optional<std::string>> pieces_;
  bool failed_ = false;
};

// Asks the portal at "host:port" (loopback), waiting at most a second; nullopt when it does not answer.
std::optional<std::vector<RemoteRoute>> ask_remote_routes(const std::string& portal);

}  // namespace velmora::platform::parlane

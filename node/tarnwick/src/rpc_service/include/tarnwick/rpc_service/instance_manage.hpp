#pragma once
// The management requests on instances: run an instance from a NetworkConfig (new, kept, or replaced), retain only
// the listed instances, delete instances with their configuration files, and report the running information of
// instances.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnwick/instance_manager/instance_manager.hpp"
#include "tarnwick/proto/messages.hpp"
#include "tarnwick/proto/rpc_error.hpp"
#include "velmora/async/semaphore.hpp"

namespace tarnwick::rpc_service {

// Writes `text` as the whole content of `path`: into a new temporary file of an unforeseeable name beside it (mode
// 0600), flushed to disk, then renamed over the path, so that a failed write leaves the old file as it was. A path
// that is a link is written through: the file it names gets the content, in the same way, and the link stays.
velmora::Result<void, std::error_code> write_config_file(const std::filesystem::path& path, std::string_view text);

// What the configuration file of an instance holds: the dumped configuration with every "$" inside its strings
// written as the escape \u0024, the same TOML value. The node reads its configuration directory back through the
// expansion of environment references, which would take a "$" in a name or a secret for a reference (and mark the
// file read-only); no "$" is left in the file, so it reads back as it was written and stays the node's own.
std::string config_file_text(std::string_view dumped);

// The origin mark a run request asks for with its `source`: User (1) clears it, Webhook (2) sets it; every other
// number, known or not, asks for nothing (a new instance starts with it cleared, a replacement keeps the old one's).
std::optional<bool> origin_mark_of_source(int source);

struct InstanceManageHooks {
  std::function<boost::asio::awaitable<velmora::Result<void, common::Error>>(const config::ConfigLoader&)> pre_run;
  std::function<boost::asio::awaitable<velmora::Result<void, common::Error>>(const common::Uuid&)> post_run;
  // Given every id a delete asked for, the spared ones among them.
  std::function<boost::asio::awaitable<velmora::Result<void, common::Error>>(const std::vector<common::Uuid>&)>
      post_remove;
};

// The names the management API gives the same hooks; hooks left empty succeed at once and do nothing.
using WebClientHooks = InstanceManageHooks;
inline const WebClientHooks kDefaultWebClientHooks{};

class InstanceManageService {
 public:
  InstanceManageService(std::shared_ptr<instance_manager::NetworkInstanceManager> manager,
                        boost::asio::any_io_executor executor, InstanceManageHooks hooks = {});

  // `source`: the configuration's origin mark (true: from the webhook), none keeps or clears it. Runs for one id
  // take their turns: a run waits until an earlier run for the same id has answered, so that the instance that
  // runs and the configuration file written for it come from the same request.
  boost::asio::awaitable<velmora::Result<common::Uuid, common::Error>> run_network_instance(
      std::optional<common::Uuid> inst_id, const ::api::manage::NetworkConfig* config, bool overwrite,
      std::optional<bool> from_webhook);
  // Stops and removes every instance not listed; prints "instance [<ids>] retained".
  boost::asio::awaitable<std::vector<common::Uuid>> retain_network_instance(std::vector<common::Uuid> keep);
  // Stops and removes the listed instances but those marked NO_DELETE, then their configuration files; prints
  // "instance [<ids>] retained" with the ids left and answers them. Waits for the runs of those ids in progress.
  boost::asio::awaitable<std::vector<common::Uuid>> delete_network_instance(std::vector<common::Uuid> ids);
  // The running information of the listed instances (all when the list is empty).
  boost::asio::awaitable<std::map<common::Uuid, ::api::manage::NetworkInstanceRunningInfo>> collect_network_info(
      std::vector<common::Uuid> ids);
  // The configuration as the node would store it (its TOML text); nothing is started or stored.
  velmora::Result<std::string, common::Error> validate_config(const ::api::manage::NetworkConfig* config) const;
  std::vector<common::Uuid> list_network_instance() const;
  // The instance's configuration and its source; refused for a READ_ONLY instance (it may hold values of the
  // environment). "instance id is required", "instance config control not found", "instance service not found", or
  // the configuration service's own error.
  boost::asio::awaitable<velmora::Result<::api::manage::GetNetworkInstanceConfigResponse, proto::RpcError>>
  get_network_instance_config(std::optional<common::Uuid> inst_id) const;
  // One record per listed id that has an instance, in the order asked.
  std::vector<::api::manage::NetworkMeta> list_network_instance_meta(
      const google::protobuf::RepeatedPtrField<::common::UUID>& inst_ids) const;

 private:
  std::shared_ptr<instance_manager::NetworkInstanceManager> manager_;
  boost::asio::any_io_executor executor_;
  InstanceManageHooks hooks_;
  // The turn of the runs (and deletes) of one id, while some request holds or waits for it.
  std::shared_ptr<velmora::async::Mutex> run_turn_of(const common::Uuid& id);
  std::mutex run_turns_mutex_;  // guards run_turns_
  std::map<common::Uuid, std::weak_ptr<velmora::async::Mutex>> run_turns_;
};

}  // namespace tarnwick::rpc_service

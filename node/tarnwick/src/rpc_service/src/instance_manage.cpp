#include "tarnwick/rpc_service/instance_manage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tarnwick/launcher/network_config.hpp"
#include "tarnwick/peers/handshake_messages.hpp"
#include "velmora/async/blocking_pool.hpp"
#include "velmora/base/replace_file.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::rpc_service {
namespace {

namespace asio = boost::asio;
using common::Error;
constexpr std::string_view kTarget = "tarnwick::rpc_service::instance_manage";

std::error_code last_error() { return {errno, std::generic_category()}; }

velmora::async::BlockingPool& file_pool() {
  static velmora::async::BlockingPool pool(1);
  return pool;
}

bool is_writable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

void warn_write_failed(const std::filesystem::path& path, const std::error_code& error) {
  VELMORA_LOG_WARN(kTarget, "failed to write config file {}: {}", path.string(), error.message());
}

void warn_post_run_failed(const Error& error) { VELMORA_LOG_WARN(kTarget, "post-run hook failed: {}", error.message()); }

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void print_retained(const std::vector<common::Uuid>& left) {
  std::string list = "[";
  for (std::size_t i = 0; i < left.size(); ++i) list += (i ? ", " : "") + common::to_string(left[i]);
  print_line("instance " + list + "] retained");
}

}  // namespace

velmora::Result<void, std::error_code> write_config_file(const std::filesystem::path& link, std::string_view text) {
  // A configuration file may be a link to a file kept elsewhere (the configuration directory is read through links):
  // the new content goes to that file and the link stays, as a write to the path would do. Renaming over the link
  // would put a copy in its place and leave the file it named with the old configuration.
  std::filesystem::path path = link;
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec))) {
    auto target = std::filesystem::canonical(link, ec);
    if (!ec) path = std::move(target);
  }
  // A fresh temporary file of a name nobody can foresee (mode 0600): a name known in advance could be taken
  // beforehand by a link, and the write would then go wherever that link points.
  auto replaced = velmora::replace_file(path, text, 0600);
  if (!replaced) return velmora::err(std::error_code(replaced.error(), std::system_category()));
  return {};
}

std::string config_file_text(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size());
  // The dump writes every text as a basic string; a "$" can stand nowhere else in it.
  bool in_string = false;
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (in_string && c == '\\' && i + 1 < dumped.size()) {
      out += c;
      out += dumped[++i];
      continue;
    }
    if (c == '"') in_string = !in_string;
    if (in_string && c == '$') {
      out += "\\u0024";
      continue;
    }
    out += c;
  }
  return out;
}

std::optional<bool> origin_mark_of_source(int source) {
  if (source == ::api::manage::User) return false;
  if (source == ::api::manage::Webhook) return true;
  return std::nullopt;
}

InstanceManageService::InstanceManageService(std::shared_ptr<instance_manager::NetworkInstanceManager> manager,
                                             asio::any_io_executor executor, InstanceManageHooks hooks)
    : manager_(std::move(manager)), executor_(std::move(executor)), hooks_(std::move(hooks)) {}

asio::awaitable<velmora::Result<common::Uuid, Error>> InstanceManageService::run_network_instance(
    std::optional<common::Uuid> inst_id, const ::api::manage::NetworkConfig* request, bool overwrite,
    std::optional<bool> from_webhook) {
  if (request == nullptr) co_return velmora::err(Error::from_text("config is required"));
  auto converted = launcher::network_config_to_toml(*request);
  if (!converted) co_return velmora::err(converted.error());
  auto cfg = std::move(converted).value();
  if (inst_id) cfg->set_id(*inst_id);
  const auto id = cfg->get_id();
  const std::string id_text = common::to_string(id);
  // Between its look-up and the manager's start a run waits (running information, file status, the replaced
  // instance's end, the hooks); a second run for the id in that time would write its configuration over the file
  // and then find the id taken.
  const auto turn = run_turn_of(id);
  const auto my_turn = co_await turn->lock();

  launcher::ConfigOrigin origin;
  if (auto existing = manager_->instance_map_get(id)) {
    const auto remembered = existing->config_origin();
    const bool remembered_mark = existing->config()->get_origin_flag();
    std::string error_text;
    auto info = co_await existing->get_running_info();
    if (info && info->has_error_msg()) {
      error_text = info->error_msg();
    } else if (auto kept = manager_->instance_error_message(id)) {
      error_text = *kept;
    }
    existing.reset();
    if (!overwrite && error_text.empty()) co_return id;
    if (remembered.permission.read_only()) {
      co_return velmora::err(Error::from_text("instance " + id_text + " is read-only, cannot be overwritten"));
    }
    if (remembered.path) {
      const auto path = *remembered.path;
      bool writable = false;
      co_await file_pool().run([&] { writable = is_writable_file(path); });
      if (!writable) {
        co_return velmora::err(Error::from_text("config file " + path.string() + " is read-only, cannot be overwritten"));
      }
    }
    std::vector<common::Uuid> replaced{id};  // (a braced list in the await itself would not compile)
    co_await manager_->delete_instances_by_id_async(std::move(replaced));
    cfg->set_origin_flag(from_webhook.value_or(remembered_mark));
    origin = remembered;
  } else {
    cfg->set_origin_flag(from_webhook.value_or(false));
    if (manager_->config_dir()) origin.path = *manager_->config_dir() / (id_text + ".toml");
  }

  if (origin.path && !origin.permission.read_only()) {
    auto written = write_config_file(*origin.path, config_file_text(cfg->dump()));
    if (!written) {
      warn_write_failed(*origin.path, written.error());
      origin.permission.bits |= launcher::ConfigPermission::kReadOnly;
    }
  }
  if (hooks_.pre_run) {
    auto pre = co_await hooks_.pre_run(*cfg);
    if (!pre) co_return velmora::err(Error::from_text("pre-run hook failed: " + pre.error().message()));
  }
  VELMORA_CO_TRY(auto started, manager_->run_network_instance(cfg, origin, executor_));
  print_line("instance " + common::to_string(started) + " started");
  if (hooks_.post_run) {
    auto post = co_await hooks_.post_run(started);
    if (!post) warn_post_run_failed(post.error());
  }
  co_return started;
}

std::shared_ptr<velmora::async::Mutex> InstanceManageService::run_turn_of(const common::Uuid& id) {
  std::lock_guard lock(run_turns_mutex_);
  std::erase_if(run_turns_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = run_turns_[id];
  auto turn = slot.lock();
  if (!turn) {
    turn = std::make_shared<velmora::async::Mutex>();
    slot = turn;
  }
  return turn;
}

asio::awaitable<std::vector<common::Uuid>> InstanceManageService::retain_network_instance(
    std::vector<common::Uuid> keep) {
  std::vector<common::Uuid> drop;
  for (const auto& id : manager_->list_instance_ids()) {
    if (std::find(keep.begin(), keep.end(), id) == keep.end()) drop.push_back(id);
  }
  auto left = co_await manager_->delete_instances_by_id_async(drop);
  print_retained(left);
  co_return left;
}

asio::awaitable<std::vector<common::Uuid>> InstanceManageService::delete_network_instance(
    std::vector<common::Uuid> asked) {
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  // The turns of the asked ids, in id order (a run holds one turn only, so no two holders wait for each other):
  // a run for one of them meanwhile would write the file of its new instance, which this delete would then remove.
  std::vector<std::shared_ptr<velmora::async::Mutex>> turns;
  std::vector<velmora::async::MutexGuard> held;
  for (const auto& id : asked) {
    turns.push_back(run_turn_of(id));
    auto guard = co_await turns.back()->lock();
    held.push_back(std::move(guard));
  }
  // NO_DELETE instances came from files the node must never remove: they keep running, and their files stay.
  std::vector<common::Uuid> doomed;
  std::vector<std::filesystem::path> files;
  for (const auto& id : manager_->list_instance_ids()) {
    if (!std::binary_search(asked.begin(), asked.end(), id)) continue;
    auto instance = manager_->instance_map_get(id);
    if (!instance) continue;
    const auto origin = instance->config_origin();
    if (origin.permission.no_delete()) continue;
    doomed.push_back(id);
    if (origin.path) files.push_back(*origin.path);
  }
  auto left = co_await manager_->delete_instances_by_id_async(std::move(doomed));
  print_retained(left);
  if (hooks_.post_remove) {
    auto post = co_await hooks_.post_remove(asked);
    if (!post) VELMORA_LOG_WARN(kTarget, "post-remove hook failed: {}", post.error().message());
  }
  // A file only: whatever stands at the path in its place (a directory, say) is not the node's to remove.
  for (const auto& file : files) {
    if (::unlink(file.c_str()) != 0) {
      VELMORA_LOG_WARN(kTarget, "failed to remove config file {}: {}", file.string(), last_error().message());
    }
  }
  co_return left;
}

asio::awaitable<std::map<common::Uuid, ::api::manage::NetworkInstanceRunningInfo>>
InstanceManageService::collect_network_info(std::vector<common::Uuid> ids) {
  auto all = co_await manager_->collect_running_infos();
  if (ids.empty()) co_return all;
  std::map<common::Uuid, ::api::manage::NetworkInstanceRunningInfo> out;
  for (const auto& id : ids) {
    auto it = all.find(id);
    if (it != all.end()) out.emplace(id, it->second);
  }
  co_return out;
}

velmora::Result<std::string, Error> InstanceManageService::validate_config(
    const ::api::manage::NetworkConfig* config) const {
  const ::api::manage::NetworkConfig empty;
  auto converted = launcher::network_config_to_toml(config ? *config : empty);
  if (!converted) return velmora::err(converted.error());
  return (*converted)->dump();
}

std::vector<common::Uuid> InstanceManageService::list_network_instance() const { return manager_->list_instance_ids(); }

asio::awaitable<velmora::Result<::api::manage::GetNetworkInstanceConfigResponse, proto::RpcError>>
InstanceManageService::get_network_instance_config(std::optional<common::Uuid> inst_id) const {
  using proto::RpcError;
  if (!inst_id) co_return velmora::err(RpcError::execution("instance id is required"));
  const common::Uuid id = *inst_id;
  auto instance = manager_->instance_map_get(id);
  if (!instance) co_return velmora::err(RpcError::execution("instance config control not found"));
  // A READ_ONLY configuration may hold values taken from the environment (secrets among them): it is not handed out.
  if (instance->config_origin().permission.read_only()) {
    co_return velmora::err(RpcError::execution(
        "Configuration for instance " + common::to_string(id) +
        " is read-only (uses environment variables) and cannot be retrieved via API. Please access the "
        "configuration file directly on the file system."));
  }
  auto api = instance->get_api_service();
  instance.reset();  // the instance is not held while its configuration is asked for
  auto config_service = api ? api->get_config_service() : nullptr;
  if (!config_service) co_return velmora::err(RpcError::execution("instance service not found"));
  proto::BaseController controller;
  ::api::config::GetConfigRequest request;
  auto config = co_await config_service->get_config(std::move(controller), std::move(request));
  config_service.reset();
  api.reset();
  if (!config) co_return velmora::err(config.error());
  ::api::manage::GetNetworkInstanceConfigResponse response;
  *response.mutable_config() = std::move(*config->mutable_config());
  instance = manager_->instance_map_get(id);
  response.set_source(instance && instance->config()->get_origin_flag() ? ::api::manage::Webhook
                                                                        : ::api::manage::User);
  co_return response;
}

std::vector<::api::manage::NetworkMeta> InstanceManageService::list_network_instance_meta(
    const google::protobuf::RepeatedPtrField<::common::UUID>& inst_ids) const {
  std::vector<::api::manage::NetworkMeta> metas;
  for (const auto& asked : inst_ids) {
    auto instance = manager_->instance_map_get(peers::uuid_from_pb(asked));
    if (!instance) continue;
    ::api::manage::NetworkMeta meta;
    *meta.mutable_inst_id() = asked;  // as received
    meta.set_network_name(instance->config()->get_network_identity().network_name);
    meta.set_config_permission(instance->config_origin().permission.bits);
    meta.set_instance_name(instance->config()->get_inst_name());
    meta.set_source(instance->config()->get_origin_flag() ? ::api::manage::Webhook : ::api::manage::User);
    metas.push_back(std::move(meta));
  }
  return metas;
}

}  // namespace tarnwick::rpc_service

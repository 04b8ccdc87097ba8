// tarnwick-core: the mesh node. The entry answers the transport probe, arms the parent watch, installs the panic
// hook and reads the command line; then it writes a completion script, checks configuration files, or runs the
// node: logging, the management portal, the configurations as instances, and the wait for a signal or their end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/gateway/stack_net.hpp"
#include "tarnwick/core/cli.hpp"
#include "tarnwick/core/completions.hpp"
#include "tarnwick/core/node_entry.hpp"
#include "tarnwick/lib/help_texts.hpp"
#include "tarnwick/logging/logging_setup.hpp"
#include "tarnwick/panic/panic_hook.hpp"
#include "tarnwick/web_client/config_server_start.hpp"
#include "tarnwick/web_client/web_client.hpp"
#include "tarnwick/web_client/web_client_support.hpp"
#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/config/secret_mask.hpp"
#include "tarnwick/connector/http_connector.hpp"
#include "tarnwick/core/config_sources.hpp"
#include "tarnwick/core/network_merge.hpp"
#include "tarnwick/instance_manager/instance_manager.hpp"
#include "tarnwick/portal/rpc_portal.hpp"
#include "tarnwick/core/signal_listeners.hpp"
#include "velmora/async/notifier.hpp"
#include "velmora/async/run_loop.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace {

constexpr const char* kCoreTarget = "CORE";

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

tarnwick::logging::LoggingSettings logging_settings(const tarnwick::core::LoggingOptions& options) {
  tarnwick::logging::LoggingSettings settings;
  settings.console_log_level = options.console_log_level;
  settings.file_log_level = options.file_log_level;
  settings.file_log_dir = options.file_log_dir;
  settings.file_log_size = options.file_log_size;
  if (options.file_log_count) settings.file_log_count = *options.file_log_count;
  return settings;
}

// The configuration-server client: its address, token, machine id, host name and operating system are worked out
// first (the first failure ends the start), then its connection loop runs on the node's scheduler.
velmora::Result<std::unique_ptr<tarnwick::web_client::WebClient>, tarnwick::common::Error> start_config_server_client(
    const tarnwick::core::Cli& cli, const std::shared_ptr<tarnwick::instance_manager::NetworkInstanceManager>& manager,
    const boost::asio::any_io_executor& executor) {
  tarnwick::web_client::ConfigServerOptions options;
  options.config_server = *cli.config_server;
  options.machine_id = cli.machine_id;
  options.hostname = cli.network_options.hostname;
  options.home = std::getenv("HOME");
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) options.executable = executable;
  options.default_host = TARNWICK_CONFIG_SERVER_HOST;
  VELMORA_TRY(auto start, tarnwick::web_client::prepare_config_server_client(options));
  // The connector's own context: no instance stands behind it, so its STUN picture is a fixed placeholder.
  auto connector_ctx = tarnwick::global_ctx::GlobalCtx::create(tarnwick::config::TomlConfigLoader::new_from_str("").value());
  connector_ctx->replace_stun_info_collector(std::make_shared<tarnwick::web_client::PlaceholderStunInfoCollector>());
  auto factory = std::make_shared<tarnwick::web_client::WebClientConnectorFactory>(
      velmora::net::to_string(start.target.client_url), connector_ctx);
  auto context = std::make_shared<tarnwick::web_client::WebClientContext>();
  context->user_token = start.target.token;
  context->hostname = start.hostname;
  context->device_os = start.os;
  context->instance_manager = manager;
  context->hooks = tarnwick::rpc_service::kDefaultWebClientHooks;
  context->machine_id = start.machine_id;
  context->version = tarnwick::core::version_text();
  context->executor = executor;
  const bool secure_mode_required = cli.network_options.secure_mode.value_or(false);
  return tarnwick::web_client::WebClient::start([factory] { return factory->connect(); }, std::move(context),
                                                secure_mode_required);
}

// Starts every configuration the command line names on `manager`, in order; the first failure ends the start.
velmora::Result<void, tarnwick::common::Error> start_configurations(
    const tarnwick::core::Cli& cli, tarnwick::instance_manager::NetworkInstanceManager& manager,
    const boost::asio::any_io_executor& executor) {
  using tarnwick::launcher::ConfigPermission;
  VELMORA_TRY(auto sources, tarnwick::core::collect_config_sources(cli));
  const bool options_given = tarnwick::core::network_options_given(cli.network_options);
  bool cli_instance_wanted = sources.cli_instance_wanted;
  const std::optional<std::filesystem::path> config_dir =
      cli.config_dir ? std::optional<std::filesystem::path>(*cli.config_dir) : std::nullopt;
  for (const auto& entry : sources.entries) {
    VELMORA_TRY(auto loaded, tarnwick::core::load_config_source(entry.path, config_dir, cli.disable_env_parsing));
    if (options_given) {
      const bool only_source = sources.config_file_count == 1 && sources.config_dir_count == 0 && !entry.from_dir;
      const bool same_network = cli.network_options.network_name &&
                                *cli.network_options.network_name ==
                                    loaded.loader->get_network_identity().network_name;
      if (only_source || same_network) {
        if (auto merged = tarnwick::core::merge_network_options(cli.network_options, *loaded.loader); !merged) {
          return velmora::err(merged.error().context_formatted("failed to merge config from cli: " + entry.path));
        }
        // The file no longer says what runs, so the node must neither rewrite nor remove it.
        cli_instance_wanted = false;
        loaded.origin.permission.bits |= ConfigPermission::kReadOnly | ConfigPermission::kNoDelete;
      }
    }
    VELMORA_LOG_INFO(kCoreTarget, "{}", tarnwick::core::start_record(entry.path, loaded.origin.permission,
                                                                     loaded.loader->dump()));
    VELMORA_TRY_VOID(manager.run_network_instance(loaded.loader, loaded.origin, executor));
  }
  if (cli_instance_wanted) {
    auto loader = tarnwick::core::default_config_loader();
    if (auto merged = tarnwick::core::merge_network_options(cli.network_options, *loader); !merged) {
      return velmora::err(merged.error().context("failed to create config from cli"));
    }
    VELMORA_LOG_INFO(kCoreTarget,
                     "Starting tarnwick from cli with config:\n############### TOML ###############\n{}\n"
                     "-----------------------------------\n",
                     tarnwick::config::mask_secret_values(loader->dump()));
    tarnwick::launcher::ConfigOrigin origin;
    origin.permission.bits = ConfigPermission::kReadOnly | ConfigPermission::kNoDelete;
    VELMORA_TRY_VOID(manager.run_network_instance(loader, origin, executor));
  }
  return {};
}

struct EndOfRun {
  std::shared_ptr<tarnwick::instance_manager::NetworkInstanceManager> manager;
  std::unique_ptr<tarnwick::portal::RpcPortal> portal;
  std::unique_ptr<tarnwick::web_client::WebClient> web_client;
  std::unique_ptr<tarnwick::instance_manager::ManagerKeepAliveGuard> daemon_guard;
  std::optional<boost::asio::signal_set> signals;
  bool signalled = false;
  // Raised once the signal's removal of the instances is done: the wait ends then, whatever runs meanwhile.
  velmora::async::Notifier signal_handled;
  std::optional<velmora::Result<void, tarnwick::common::Error>> result;
};

// On an interrupt or a terminate signal: logs it, lets go of the daemon guard and stops every instance, so the
// manager's wait below ends.
boost::asio::awaitable<void> stop_on_signal(boost::asio::signal_set& signals, EndOfRun& run) {
  boost::system::error_code ec;
  const int number = co_await signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return;  // cancelled: the instances ended by themselves
  run.signalled = true;
  if (number == SIGINT) {
    VELMORA_LOG_INFO(kCoreTarget, "ctrl-c received, exiting...");
  } else {
    VELMORA_LOG_WARN(kCoreTarget, "terminate signal received, exiting...");
  }
  run.daemon_guard.reset();
  auto ids = run.manager->list_instance_ids();
  (void)co_await run.manager->delete_instances_by_id_async(std::move(ids));
  run.signal_handled.notify_one();
}

// Waits until no instance runs (and no guard is held), then reports whether any of them stopped with an error; after
// a signal, only until its removal of the instances is done. A management request in progress at the signal may
// start an instance after that removal: the manager's wait would then never end, and the node would not either.
// Such an instance stops when the manager is released.
boost::asio::awaitable<velmora::Result<void, tarnwick::common::Error>> wait_for_the_end(
    boost::asio::signal_set& signals, EndOfRun& run) {
  (void)co_await velmora::async::select(run.manager->wait(), run.signal_handled.wait());
  signals.cancel();
  if (run.signalled) co_return velmora::Result<void, tarnwick::common::Error>{};
  const auto infos = co_await run.manager->collect_running_infos();
  for (const auto& [id, info] : infos) {
    if (info.has_error_msg()) {
      co_return velmora::err(tarnwick::common::Error::from_static("some instances stopped with errors"));
    }
  }
  co_return velmora::Result<void, tarnwick::common::Error>{};
}

// The portal, the config-server client, the daemon guard, the configurations and the two signal listeners, in
// this order; the first failure ends the start.
boost::asio::awaitable<velmora::Result<void, tarnwick::common::Error>> start_node(const tarnwick::core::Cli& cli,
                                                                                EndOfRun& run,
                                                                                boost::asio::io_context& io) {
  // A node started by a parent process is driven by that parent, not by local management tools.
  if (std::getenv("VELMORA_PARENT_PID") == nullptr) {
    VELMORA_CO_TRY(auto portal, tarnwick::portal::start_rpc_portal(cli.rpc_portal_options.rpc_portal,
                                                                   cli.rpc_portal_options.rpc_portal_whitelist,
                                                                   run.manager, io.get_executor()));
    VELMORA_CO_TRY_VOID(co_await portal->serve());
    run.portal = std::move(portal);
  }
  if (cli.config_server) {
    VELMORA_CO_TRY(auto client, start_config_server_client(cli, run.manager, io.get_executor()));
    run.web_client = std::move(client);
  }
  if (cli.daemon) run.daemon_guard = run.manager->keep_alive();
  VELMORA_CO_TRY_VOID(start_configurations(cli, *run.manager, io.get_executor()));
  VELMORA_CO_TRY_VOID(tarnwick::core::install_signal_listeners(run.signals, io));
  co_return velmora::Result<void, tarnwick::common::Error>{};
}

boost::asio::awaitable<void> start_and_wait(const tarnwick::core::Cli& cli, EndOfRun& run,
                                            boost::asio::io_context& io) {
  auto started = co_await start_node(cli, run, io);
  if (!started) {
    run.result.emplace(std::move(started));
  } else {
    // Both are awaited: after a signal the instances' removal finishes on the blocking pool and comes back to this
    // scheduler, which must still be running then (the manager's wait may end before that).
    auto waiting = wait_for_the_end(*run.signals, run);
    auto stopping = stop_on_signal(*run.signals, run);
    auto both = co_await velmora::async::join(std::move(waiting), std::move(stopping));
    run.result.emplace(std::move(std::get<0>(both)));
  }
  // The portal's accept loop and the instances' stop handlers would keep the scheduler busy forever.
  io.stop();
}

velmora::Result<void, tarnwick::common::Error> node_main_flow(const tarnwick::core::Cli& cli,
                                                              boost::asio::io_context& io) {
  EndOfRun run;
  run.manager = tarnwick::instance_manager::NetworkInstanceManager::create(
      cli.config_dir ? std::optional<std::filesystem::path>(*cli.config_dir) : std::nullopt,
      tarnwick::launcher::LaunchOptions{tarnwick::core::version_text(), {}});
  // A fault that escapes the flow (a thread the system refuses to start, say) ends the run as the flow's error;
  // dropped with the task it would leave the node waiting for ever with nothing said.
  boost::asio::co_spawn(io, start_and_wait(cli, run, io), [&run, &io](std::exception_ptr failure) {
    if (!failure) return;
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      what = error.what();
    } catch (...) {
    }
    run.result.emplace(velmora::err(tarnwick::common::Error::from_text("the node's main flow failed: " + what)));
    io.stop();
  });
  io.run();
  // Ending, in this order: the signal listeners, the configuration-server client (its loop and live session), the
  // daemon guard, the portal, then the flow's share of the instance manager.
  run.signals.reset();
  run.web_client.reset();
  run.daemon_guard.reset();
  run.portal.reset();
  if (!run.result) return velmora::err(tarnwick::common::Error::from_static("the node's wait ended without a result"));
  return std::move(*run.result);
}

int run_node(const tarnwick::core::Cli& cli) {
  // The node's scheduler comes first: without it nothing else can run, and there is no logging yet to report with.
  // Its reactor (the poller and the timer queue) would be made on first use; it is made now, so that a system that
  // refuses its descriptors stops the node here.
  std::optional<boost::asio::io_context> io;
  try {
    io.emplace();
    velmora::async::make_reactor(*io);
  } catch (const std::exception& error) {
    write_all(stderr, std::string("Failed building the Runtime: ") + error.what() + "\n");
    return 1;
  }
  if (auto logging = tarnwick::logging::init_logging(logging_settings(cli.logging_options)); !logging) {
    // Nothing is installed yet, so the reason goes straight to standard error.
    write_all(stderr, logging.error().debug_text() + "\n");
    return 1;
  }
  // Peer list servers behind http(s) peer URLs learn the node's version from its user agent: the same text that
  // --version prints, build identifier included.
  auto http = tarnwick::connector::http_connector_settings();
  http.user_agent = "tarnwick/" + tarnwick::core::version_text();
  tarnwick::connector::set_http_connector_settings(std::move(http));
  int status = 0;
  auto flow = node_main_flow(cli, *io);
  // What the flow's tasks still hold (the portal's accept loop, the instances' stop handlers) ends with them.
  io.reset();
  if (!flow) {
    velmora::log::event(velmora::log::Level::Error, kCoreTarget, "", {{"error", flow.error().debug_text()}});
    status = 1;
  }
  VELMORA_LOG_INFO(kCoreTarget, "Stopping tarnwick...");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of the console that goes away (the launcher, a pager) must not end the node: its lines are lost and a
  // write reports the error instead. Sockets send without the signal already.
  std::signal(SIGPIPE, SIG_IGN);
  // Records logged before the node's logging is set up have nowhere to go yet and are dropped.
  velmora::log::set_fallback(velmora::log::Fallback::Discard);
  const std::vector<std::string> arguments(argv, argv + argc);
  if (tarnwick::core::asks_transport_version(arguments)) {
    write_all(stdout, std::string(tarnwick::core::kTransportAnswer) + "\n");
    return 0;
  }
  auto parent = tarnwick::core::parse_parent_pid(std::getenv("VELMORA_PARENT_PID"));
  if (!parent) return 1;
  if (parent->given) {
    if (auto watch = tarnwick::core::start_parent_watch(parent->pid); !watch) {
      write_all(stderr, "failed to spawn thread: " + watch.error() + "\n");
      return 1;
    }
  }

  const std::string locale = tarnwick::lib::help_locale_from_environment();
  // From here on a fatal error anywhere in the node leaves a report and ends the process with status 1.
  tarnwick::panic::install_panic_hook({tarnwick::core::version_text(), locale});
  auto parsed = tarnwick::core::Cli::parse(arguments, locale);
  if (!parsed) {
    const tarnwick::core::ParseExit& exit = parsed.error();
    write_all(stdout, exit.standard_output);
    write_all(stderr, exit.standard_error);
    return exit.status;
  }
  // Secrets given on the command line should not stay readable in the process's visible arguments.
  tarnwick::core::blank_secret_arguments(parsed->second, argc, argv);
  const tarnwick::core::Cli& cli = parsed->first;
  if (cli.gen_autocomplete) {
    write_all(stdout, tarnwick::core::completion_script(tarnwick::core::Cli::command(locale), *cli.gen_autocomplete));
    return 0;
  }
  if (cli.check_config) {
    // Warnings go out as they are found, so that those of the files before a failing one are not lost.
    auto checked = tarnwick::core::check_config_files(
        cli.config_file.value_or(std::vector<std::string>{}), cli.disable_env_parsing,
        [](const std::string& warning) { write_all(stderr, "Config warning: " + warning + "\n"); });
    if (!checked) {
      // Logging is not set up in this mode; the reason (file, line, column, secrets masked) still reaches the user.
      VELMORA_LOG_ERROR(kCoreTarget, "Config validation failed");
      write_all(stderr, "Config validation failed: " + checked.error().debug_text() + "\n");
      return 1;
    }
    return 0;
  }
  // The user-space stack's library must call this program's own versions of the functions it depends on; without
  // them one packet to a proxied address would end the process, so a build that lost them does not run.
  if (auto hooks = tarnwick::gateway::check_stack_hooks(); !hooks) {
    write_all(stderr, "user-space stack unusable: " + hooks.error().message + "\n");
    return 1;
  }
  return run_node(cli);
}

#pragma once
// The simulated Mac that the product's readiness is read from, one per test process: a platform root of its own
// (VELMORA_PLATFORM_ROOT) and a display-system state file (VELMORA_STATE_DIR), both set before the stand-in core
// is loaded. A test makes the product ready the way a user would: it installs the app into the Applications folder,
// grants the privacy permissions and starts something on the service's "_service" socket; and it undoes any of
// them to see the checklist go back.
//
// Threads: the test's; the service listener accepts on a thread of its own.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace velmora::ui::main::product_testing {

class ProductMachine {
 public:
  // The machine of this process, made at static initialisation (see product_machine.cpp).
  static ProductMachine& instance();

  ProductMachine();
  ~ProductMachine();
  ProductMachine(const ProductMachine&) = delete;
  ProductMachine& operator=(const ProductMachine&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Back to the stand-in's own machine (every permission granted), with nothing installed and no service.
  void reset();

  // "<app>.app" in the Applications folder, or gone from it.
  void install_app(const std::string& app = "Velmora");
  void remove_app(const std::string& app = "Velmora");

  // The privacy grants: screen recording, accessibility, input monitoring and the microphone all given or all
  // taken back; `set_grant` changes one member of the display-system stand-in's "permissions" object.
  void grant_all(bool granted);
  void set_grant(const std::string& member, const nlohmann::json& value);

  // The root service's daemon list in the LaunchDaemons folder (the service installed), or gone from it.
  void install_daemon(const std::string& app = "Velmora");
  void remove_daemon(const std::string& app = "Velmora");

  // A listener on the service's "_service" socket that accepts and closes every connection.
  void start_service();
  void stop_service();
  bool service_started() const { return listener_ >= 0; }
  std::filesystem::path service_socket() const;

  // Everything a ready product has: installed, granted, service installed and running.
  void make_ready();

 private:
  std::filesystem::path root_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
};

}  // namespace velmora::ui::main::product_testing

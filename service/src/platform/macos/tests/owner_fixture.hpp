/*
 * Lets tests run the real spawn, pipe and stop code against a scripted owner process. SetUp builds
 * the folder and saves the display checks, steps and ready_line describe what the fake owner does,
 * and create runs create_owned_display to its end. TearDown undoes this in reverse, ending
 * leftover owners first.
 */
#pragma once
// The service's sandbox, a display-system machine, and a folder whose "service" is the Python fake owner: what
// the virtual-display client and keeper start as their owner process.

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/platform_macos/virtual_display_client.hpp"
#include "service_sandbox.hpp"
#include "stand_in_machine.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::platform_macos {

class OwnerFixture : public service::testing::ServiceSandbox, public service::testing::StandInState {
 protected:
  void SetUp() override {
    ServiceSandbox::SetUp();
    set_up_machine();
    ::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(bin_);
    std::filesystem::copy_file(velmora::testing::component_dir() / "tests/oracles/fake_owner.py", bin_ / "service");
    ::chmod((bin_ / "service").c_str(), 0755);
    ::setenv("FAKE_OWNER_ARGV", (dir_.path() / "argv.json").c_str(), 1);
    // Saved so that a test may replace single checks without affecting the tests after it.
    saved_checks_ = display_checks();
  }
  void TearDown() override {
    // Destroying the records kills and reaps owners that still run, before their folder and
    // environment go away.
    owned_displays().owners.clear();
    display_checks() = saved_checks_;
    ::unsetenv("FAKE_OWNER_STEPS");
    ::unsetenv("FAKE_OWNER_ARGV");
    tear_down_machine();
    ServiceSandbox::TearDown();
  }

  // No file named Velmora is created; the client uses just its parent folder to find "service".
  ExecutablePath executable() const {
    return [path = (bin_ / "Velmora").string()]() -> std::optional<std::string> { return path; };
  }
  // Call this before create, since the owner receives its environment when it is spawned.
  static void steps(const nlohmann::json& list) { ::setenv("FAKE_OWNER_STEPS", list.dump().c_str(), 1); }
  // A discarded JSON value as modes leaves the field out, which differs from sending null.
  static std::string ready_line(const nlohmann::json& id, const nlohmann::json& modes) {
    nlohmann::json line = {{"phase", "owner_ready"}, {"display_id", id}};
    if (!modes.is_discarded()) line["modes"] = modes;
    return line.dump() + "\n";
  }
  static nlohmann::json required_modes() {
    return nlohmann::json::array({{{"width", 1920}, {"height", 1080}, {"pixel_width", 1920}, {"pixel_height", 1080}},
                                  {{"width", 2560}, {"height", 1440}, {"pixel_width", 2560}, {"pixel_height", 1440}}});
  }

  velmora::Result<OwnedDisplay, std::string> create(velmora::async::Clock& clock = velmora::async::real_clock()) {
    return velmora::testing::run_coro(create_owned_display(clock, executable()));
  }

  std::filesystem::path bin_ = ServiceSandbox::dir_.path() / "bin";
  DisplayChecks saved_checks_;
};

}  // namespace service::platform_macos

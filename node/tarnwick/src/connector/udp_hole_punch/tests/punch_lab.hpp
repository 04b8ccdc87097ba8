#pragma once
// Three tarnwick-core programs in a NatLab, shared by the punching checks and the punching benchmark: a relay P on
// the lab's internet with a tcp listener, and two programs A and B, each either behind a router of a given NAT kind
// or on the internet itself, with no listeners of their own and P as their only configured peer, so nothing but a
// hole puncher can link them directly. The reference layout (Mode::DirectUdp/DirectTcp) puts A and B on the
// internet, A with a listener that B names besides P, and both punchers off.
//
//   PunchLab lab("hp", NatKind::PortRestricted, NatKind::PortRestricted, PunchLab::Mode::Udp, programs);
//   lab.start();
//   const auto outcome = lab.wait_direct(60s);   // portals read by Python's json every 50 ms
//
// The programs' logs and everything a check writes live in the lab's temporary folder.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/testing/nat_lab.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace tarnwick::testing {

// The built programs and the oracle folder a lab runs (TARNWICK_CORE, TARNWICK_PORTAL_PROBE, the oracles).
struct PunchPrograms {
  std::string core;
  std::string probe;
  std::string oracles;

  // From the environment; throws velmora::testing::TestSetupError naming what is missing.
  static PunchPrograms from_env(const std::string& oracles);
};

class PunchLab {
 public:
  enum class Mode { Udp, Tcp, DirectUdp, DirectTcp };
  // nullopt: the program stands on the internet with no NAT in front of it.
  using End = std::optional<velmora::testing::NatKind>;

  struct Outcome {
    bool met = false;
    double seconds = 0;                      // from the programs' start to the check that saw the link
    std::optional<double> task_started;      // first log line of a punch task starting, from the start
    std::string a_peers, b_peers;            // the last portal answers (the oracle's JSON)
  };

  // When each step of a try happened, read from the programs' log stamps, in seconds from the start (nullopt: the
  // step's line is not in the logs). The own classes need set_step_logging(true) before start().
  struct Steps {
    std::optional<double> a_class, b_class;  // A's and B's UDP (TCP modes: TCP) NAT class first stored
    std::optional<double> task;              // the first punch task started (either end)
    std::optional<double> first_punch;       // the first punch request served (datagrams sent by the peer)
    std::optional<double> handshake;         // the first punched tunnel through the peer handshake (the
                                             // references: B's connection to A's listener)
    std::optional<double> both_classes() const;
  };

  PunchLab(const std::string& hint, End a, End b, Mode mode, PunchPrograms programs);
  ~PunchLab();
  PunchLab(const PunchLab&) = delete;
  PunchLab& operator=(const PunchLab&) = delete;

  // Both hosts send to each other's public address from port 40050 until each heard the other (10 s at most);
  // true when both did.
  bool python_pair_punches(std::string* detail);

  // Before start(): the punching flags in place of the mode's (e.g. both punchers on), and more configuration
  // lines for B (e.g. a listener of its own on loopback, for a member on its host).
  void set_punch_flags(std::string flags) { punch_flags_ = std::move(flags); }
  void set_b_extra(std::string lines) { b_extra_ = std::move(lines); }
  // More flag lines for A alone (after the mode's or set_punch_flags' flags).
  void set_a_flags(std::string lines) { a_flags_ = std::move(lines); }
  // The built-in TCP STUN names resolve to the lab's servers also outside the TCP modes (TCP punching served).
  void set_tcp_stun(bool on) { tcp_stun_ = on; }
  // The NAT detection's own debug lines in the logs (the moment each class is known), for steps().
  void set_step_logging(bool on) { step_logging_ = on; }
  void start();
  // The process id of p, a or b (the program itself: `ip netns exec` runs it in its own place).
  pid_t pid_of(const std::string& program) const;
  // Polls both portals until each lists the other as a direct peer and one of them holds a connection of the
  // mode's scheme to the other's public address, or `limit` passed.
  Outcome wait_direct(std::chrono::seconds limit);
  // The lines of every program's streams that mention punching or a panic (60000 characters per stream at most).
  std::string punch_logs() const;
  std::string log_of(const std::string& program) const;
  Steps steps() const;
  // Ends the programs (SIGTERM, by pid); the exit statuses of p, a, b.
  std::vector<int> stop();

  velmora::testing::NatLab& lab() { return *lab_; }
  const velmora::testing::LabHost& relay() const { return *relay_; }
  const velmora::testing::LabHost& a() const { return *a_; }
  const velmora::testing::LabHost& b() const { return *b_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const PunchPrograms& programs() const { return programs_; }
  // The overlay addresses of p, a and b.
  static constexpr const char* kOverlayA = "10.171.0.2";
  static constexpr const char* kOverlayB = "10.171.0.3";

 private:
  struct Program;
  void start_program(const velmora::testing::LabHost& host, const std::string& name, const std::string& toml);
  // Waits until the relay program listens on its TCP port (throws after 10 s).
  void wait_relay_listening() const;

  Mode mode_;
  std::optional<std::string> punch_flags_;
  std::string b_extra_;
  std::string a_flags_;
  bool tcp_stun_ = false;
  bool step_logging_ = false;
  End a_end_;
  End b_end_;
  PunchPrograms programs_;
  velmora::testing::TempDir dir_;
  std::unique_ptr<velmora::testing::NatLab> lab_;
  velmora::testing::LabHost* relay_ = nullptr;
  velmora::testing::LabHost* a_ = nullptr;
  velmora::testing::LabHost* b_ = nullptr;
  std::vector<std::unique_ptr<Program>> running_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::system_clock::time_point started_wall_;
};

bool is_cone(const PunchLab::End& end);
std::string end_name(const PunchLab::End& end);

}  // namespace tarnwick::testing

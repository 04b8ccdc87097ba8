// The local-network check as a program of its own, for the tests that run it inside a network namespace with its
// own D-Bus and Avahi daemon:
//   velmora_network_probe check           runs one check and prints "result true" or "result false"
//   velmora_network_probe advertise SECS  advertises "Velmora-ADVERTISED-<pid>", prints "ready <name>" once the
//                                         daemon took it, and ends after SECS seconds

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "velmora/host/app/serial_queue.hpp"
#include "velmora/host/app/velmora_network_check.hpp"
#include "velmora/host/platform/avahi_dns_sd.hpp"

int main(int argc, char** argv) {
  using namespace velmora::host;
  const std::string mode = argc > 1 ? argv[1] : "";
  SerialQueue queue("probe.network");
  SerialQueue main_queue("probe.main");
  AvahiDnsSd dns_sd;
  if (mode == "check") {
    VelmoraNetworkCheck check(dns_sd, queue, main_queue, [] { return std::string("PROBE-") + std::to_string(::getpid()); });
    std::promise<bool> result;
    const auto start = std::chrono::steady_clock::now();
    queue.post([&] { check.start([&](bool seen) { result.set_value(seen); }); });
    const bool seen = result.get_future().get();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("result %s\nmilliseconds %lld\n", seen ? "true" : "false", static_cast<long long>(took.count()));
    return 0;
  }
  if (mode == "advertise" && argc > 2) {
    const std::string name = "Velmora-ADVERTISED-" + std::to_string(::getpid());
    std::promise<void> ready;
    bool told = false;
    auto listener = dns_sd.create_listener(DnsSdService{name, VelmoraNetworkCheck::kServiceType, ""}, queue,
                                           [&](DnsSdState state) {
                                             if (state == DnsSdState::kReady && !told) {
                                               told = true;
                                               ready.set_value();
                                             }
                                           });
    if (!listener) {
      std::fprintf(stderr, "no listening socket for the advertisement\n");
      return 1;
    }
    queue.post([&] { listener->start(); });
    // The daemon probes the name on the network before it takes it: on a busy machine that can take many seconds.
    if (ready.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "the daemon did not take %s within 60 s\n", name.c_str());
      return 1;
    }
    std::printf("ready %s\n", name.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(argv[2])));
    queue.post([&] { listener->cancel(); });
    return 0;
  }
  std::fprintf(stderr, "usage: velmora_network_probe check | advertise SECONDS\n");
  return 2;
}

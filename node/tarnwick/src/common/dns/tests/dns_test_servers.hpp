#pragma once
// A dnsmasq (Debian's) answering only from its command line, in a namespace of the test's own, for the resolver
// and connector tests. No query it gets is sent on: it has no upstream servers.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/setup_error.hpp"

namespace tarnwick::dns::testing {

class Dnsmasq {
 public:
  // `records`: dnsmasq options such as "--txt-record=peer.test,tcp://10.0.0.1:11010".
  Dnsmasq(velmora::testing::NetNs& ns, const std::string& address, int port, const std::vector<std::string>& records)
      : ns_(ns), port_(port) {
    std::vector<std::string> argv = {"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                     "--listen-address=" + address, "--port=" + std::to_string(port),
                                     "--bind-interfaces", "--user=root", "--pid-file=", "--local=/test/"};
    argv.insert(argv.end(), records.begin(), records.end());
    process_ = std::make_unique<velmora::testing::BackgroundProcess>(ns.wrap(argv));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = ns.run({"ss", "-Hlun", "sport = :" + std::to_string(port)});
      if (r.out.find(address) != std::string::npos) return;
      if (!process_->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw velmora::testing::TestSetupError("dnsmasq did not start listening on " + address);
  }

 private:
  velmora::testing::NetNs& ns_;
  int port_;
  std::unique_ptr<velmora::testing::BackgroundProcess> process_;
};

}  // namespace tarnwick::dns::testing

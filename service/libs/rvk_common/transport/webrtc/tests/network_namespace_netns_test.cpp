// The stack's threads and sockets stay in the network namespace the I/O runtime was built in: the namespace a
// thread is in (against coreutils' stat of the namespace files), and a set-up asked from another namespace is
// refused rather than gathering and connecting in the first user's network. The refusal test needs to be the
// process's first WebRTC use, as ctest runs it; run by hand, pick it with --gtest_filter.
#include <gtest/gtest.h>

#include <string>

#include "netns_peers.hpp"
#include "service/webrtc/network_namespace.hpp"
#include "service/webrtc/setup.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/process.hpp"
#include "velmora/testing/run_coro.hpp"

namespace service::webrtc {
namespace {

using namespace std::chrono_literals;
using namespace netns_peers;

// The inode coreutils' stat reports for a namespace file.
ino_t inode_by_stat(const std::string& path) {
  auto result = velmora::testing::run_process({"stat", "-L", "-c", "%i", path});
  if (result.exit_code != 0) throw std::runtime_error("stat " + path + ": " + result.err);
  return static_cast<ino_t>(std::stoull(result.out));
}

TEST(NetworkNamespace, TheCallingThreadsNamespaceIsTheOneStatSees) {
  velmora::testing::NetLab lab;
  auto& first = lab.add_namespace("nsa");
  auto& second = lab.add_namespace("nsb");
  // A child process starts in the test's own namespace, so its /proc/self names this thread's.
  const auto own = current_network_namespace();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->inode, inode_by_stat("/proc/self/ns/net"));
  for (auto* ns : {&first, &second}) {
    const auto inside = ns->in([] { return current_network_namespace(); });
    ASSERT_TRUE(inside) << ns->name();
    EXPECT_EQ(inside->inode, inode_by_stat("/run/netns/" + ns->name())) << ns->name();
    EXPECT_NE(*inside, *own) << ns->name();
  }
  EXPECT_EQ(current_network_namespace(), own) << "entering happened on other threads only";
}

TEST(WebRtcRuntime, ASetUpFromAnotherNetworkNamespaceThanTheRuntimesIsRefused) {
  velmora::testing::NetLab lab;
  auto& first = lab.add_namespace("rta");
  auto& second = lab.add_namespace("rtb");
  const velmora::testing::RunOptions stop{.limit = 30s, .after_done = velmora::testing::AfterDone::Stop};
  SetupOptions loopback = no_public_servers();
  loopback.local_addresses = {"127.0.0.1"};
  // Kept for the life of the process: a runtime thread that hands a result to this context signals it after
  // the waiting side may already have woken, so destroying it at once could meet that signal.
  static auto* io_for_results = new boost::asio::io_context;
  const auto offer_from = [&](const velmora::testing::NetNs& ns) {
    return ns.in([&] {
      boost::asio::io_context& io = *io_for_results;
      auto made = velmora::testing::run_coro(io, webrtc_stream_on_io_runtime("", 0, false, loopback), stop);
      if (made) (void)velmora::testing::run_coro(io, made->peer_connection()->close(), stop);
      return made ? std::string() : made.error().message;
    });
  };
  // The first use builds the runtime in the first namespace.
  EXPECT_EQ(offer_from(first), "");
  EXPECT_EQ(offer_from(second), "WebRTC I/O runtime lives in another network namespace than the caller");
  EXPECT_EQ(offer_from(first), "") << "the runtime's own namespace still works";
}

}  // namespace
}  // namespace service::webrtc

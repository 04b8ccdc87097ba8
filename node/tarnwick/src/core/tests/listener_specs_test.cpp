/*
 * Checks how short listener texts become full listener URLs and which texts are turned down. One
 * table pairs accepted lists with their exact expansion, in order, another pairs refused texts
 * with their message, and one test covers the switch that asks for no listener.
 */
#include "tarnwick/core/listener_specs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::core {
namespace {

using Texts = std::vector<std::string>;

TEST(ListenerSpecs, Expansions) {
  const std::pair<Texts, Texts> cases[] = {
      {{"11010"}, {"tcp://0.0.0.0:11010", "udp://0.0.0.0:11010"}},
      {{"12345", "udp:11011"}, {"tcp://0.0.0.0:12345", "udp://0.0.0.0:12345", "udp://0.0.0.0:11011"}},
      {{"+80"}, {"tcp://0.0.0.0:80", "udp://0.0.0.0:80"}},
      {{"1.2.3.4"}, {"tcp://1.2.3.4:11010", "udp://1.2.3.4:11010"}},
      {{"::"}, {"tcp://[::]:11010", "udp://[::]:11010"}},
      {{"[::]"}, {"tcp://[::]:11010", "udp://[::]:11010"}},
      {{"[fe80::1]"}, {"tcp://[fe80::1]:11010", "udp://[fe80::1]:11010"}},
      {{"10.0.0.1:5000"}, {"tcp://10.0.0.1:5000", "udp://10.0.0.1:5000"}},
      {{"[::1]:5000"}, {"tcp://[::1]:5000", "udp://[::1]:5000"}},
      {{"tcp"}, {"tcp://0.0.0.0:11010"}},
      {{"tcp:"}, {"tcp://0.0.0.0:11010"}},
      {{"tcp://[::]:11010", "udp://host.name:1"}, {"tcp://[::]:11010", "udp://host.name:1"}},
      {{}, {}},
  };
  for (const auto& [specs, expected] : cases) {
    SCOPED_TRACE(specs.empty() ? std::string("(none)") : specs.front());
    auto result = expand_listener_specs(false, specs);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, expected);
  }
}

TEST(ListenerSpecs, NoListenerGivesNothing) {
  // A ws text is refused in the table below, so success here shows that the flag wins over the
  // texts.
  auto result = expand_listener_specs(true, {"11010", "ws://bad"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
}

TEST(ListenerSpecs, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"65536", "invalid listener: 65536"},
      {"ws://0.0.0.0:11011", "invalid listener: ws://0.0.0.0:11011"},
      {"tcp:abc", "invalid listener: tcp:abc"},
      {"quic:1", "invalid listener: quic:1"},
      {"", "invalid listener: "},
  };
  for (const auto& [spec, message] : cases) {
    SCOPED_TRACE(spec);
    // The valid text in front shows that one bad text fails the whole list and that the message
    // names the bad one.
    auto result = expand_listener_specs(false, {"11010", spec});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), message);
  }
}

}  // namespace
}  // namespace tarnwick::core

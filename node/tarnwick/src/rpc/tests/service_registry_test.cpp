// The service registry's look-up by names, which each thread answers from its last one until the registry changes.
#include <gtest/gtest.h>

#include <thread>

#include "rpc_harness.hpp"
#include "tarnwick/rpc/service_registry.hpp"

namespace tarnwick::rpc {
namespace {

using testing::TestService;
using testing::TestServiceState;

ServiceServerPtr test_server() {
  return std::make_shared<proto::ServiceServer>(std::make_shared<TestService>(std::make_shared<TestServiceState>()));
}

ServiceServerPtr found(const ServiceRegistry& registry, std::string_view domain) {
  return registry.lookup(domain, "TestService", "TestService").value_or(nullptr);
}

// Every change shows in the next look-up by names, right after the same look-up was answered: a service registered
// after a miss, one registered again in its place, one taken out, a clear, a replacement by another registry's
// entries; a key that differs in any one name is another key; two registries asked in turn on one thread keep
// their own answers; another thread sees the changes as well.
TEST(ServiceRegistry, LookUpsByNamesFollowEveryChange) {
  ServiceRegistry registry;
  EXPECT_FALSE(registry.lookup("net", "TestService", "TestService"));

  const auto first = test_server();
  registry.register_service(first, "net");
  EXPECT_EQ(found(registry, "net"), first);
  EXPECT_EQ(found(registry, "net"), first);
  EXPECT_FALSE(registry.lookup("net", "TestService", "Other"));
  EXPECT_FALSE(registry.lookup("net", "Other", "TestService"));
  EXPECT_FALSE(registry.lookup("mesh", "TestService", "TestService"));
  EXPECT_EQ(found(registry, "net"), first);

  const auto second = test_server();
  registry.register_service(second, "net");
  EXPECT_EQ(found(registry, "net"), second);

  registry.unregister(ServiceKey{"net", "TestService", "TestService"});
  EXPECT_FALSE(registry.lookup("net", "TestService", "TestService"));

  registry.register_service(first, "net");
  EXPECT_EQ(found(registry, "net"), first);
  registry.clear();
  EXPECT_FALSE(registry.lookup("net", "TestService", "TestService"));

  ServiceRegistry other;
  other.register_service(second, "net");
  EXPECT_EQ(found(other, "net"), second);
  EXPECT_FALSE(registry.lookup("net", "TestService", "TestService"));
  EXPECT_EQ(found(other, "net"), second);
  registry.replace_with(other);
  EXPECT_EQ(found(registry, "net"), second);

  registry.register_service(first, "net");
  ServiceServerPtr elsewhere;
  std::thread([&] { elsewhere = found(registry, "net"); }).join();
  EXPECT_EQ(elsewhere, first);
  EXPECT_EQ(found(registry, "net"), first);
}

// A thread's remembered answer does not hold its service: one taken out of the registry goes once the last request
// holding it lets go, as it did before answers were remembered.
TEST(ServiceRegistry, ARememberedAnswerDoesNotKeepItsServiceAlive) {
  ServiceRegistry registry;
  std::weak_ptr<proto::ServiceServer> watched;
  {
    auto server = test_server();
    watched = server;
    registry.register_service(std::move(server), "net");
  }
  EXPECT_TRUE(found(registry, "net"));
  registry.unregister(ServiceKey{"net", "TestService", "TestService"});
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace tarnwick::rpc

// The proxied-network set: lookups and translations for the kinds of configuration (none, plain, mapped, mapped
// onto itself, overlapping, extreme prefix lengths, one mapped network twice), rebuilds on change only, the task
// that keeps it current, and the fragment test.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/gateway/cidr_set.hpp"
#include "velmora/async/clock.hpp"
#include "velmora/async/task.hpp"
#include "velmora/testing/run_coro.hpp"

namespace tarnwick::gateway {
namespace {

namespace asio = boost::asio;
using config::ProxyNetworkConfig;

// Throws on text that does not parse, so a typo in a case fails the test instead of passing as an
// odd network.
velmora::net::Ipv4Network network(const char* text) {
  auto parsed = velmora::net::parse_ipv4_network(text);
  if (!parsed) throw std::runtime_error(std::string("network: ") + text);
  return parsed.value();
}

velmora::net::Ipv4Addr addr(const char* text) {
  auto parsed = velmora::net::parse_ipv4_addr(text);
  if (!parsed) throw std::runtime_error(std::string("address: ") + text);
  return parsed.value();
}

// Without mapped, mapped_cidr stays unset, which is a different configuration from a network
// mapped onto itself, though both leave addresses as they are.
ProxyNetworkConfig entry(const char* real, const char* mapped = nullptr) {
  ProxyNetworkConfig config;
  config.cidr = network(real);
  if (mapped != nullptr) config.mapped_cidr = network(mapped);
  return config;
}

struct Lookup {
  const char* destination;
  const char* real;  // nullptr: not contained
};

struct Case {
  const char* name;
  std::vector<ProxyNetworkConfig> entries;
  std::vector<Lookup> lookups;
};

TEST(CidrSetTest, LookupsAndTranslations) {
  const std::vector<Case> cases = {
      {"empty", {}, {{"10.0.0.1", nullptr}, {"0.0.0.0", nullptr}, {"255.255.255.255", nullptr}}},
      {"plain", {entry("10.1.0.0/16")}, {{"10.1.2.3", "10.1.2.3"}, {"10.1.255.255", "10.1.255.255"},
                                         {"10.2.0.1", nullptr}, {"10.0.255.255", nullptr}}},
      {"mapped",
       {entry("10.0.0.0/24", "192.168.0.0/24")},
       {{"192.168.0.7", "10.0.0.7"}, {"192.168.0.255", "10.0.0.255"}, {"10.0.0.7", nullptr},
        {"192.168.1.7", nullptr}}},
      {"mapped onto itself", {entry("10.5.0.0/16", "10.5.0.0/16")}, {{"10.5.9.9", "10.5.9.9"}}},
      {"overlapping, the earlier decides",
       {entry("10.0.0.0/16", "172.16.0.0/16"), entry("10.9.1.0/24", "172.16.1.0/24")},
       {{"172.16.1.5", "10.0.1.5"}, {"172.16.200.1", "10.0.200.1"}}},
      {"overlapping, a plain one first",
       {entry("172.16.0.0/16"), entry("10.9.1.0/24", "172.16.1.0/24")},
       {{"172.16.1.5", "172.16.1.5"}}},
      {"prefix 0 holds every address",
       {entry("0.0.0.0/0")},
       {{"1.2.3.4", "1.2.3.4"}, {"255.255.255.255", "255.255.255.255"}}},
      {"prefix 0 mapped keeps the address", {entry("0.0.0.0/0", "0.0.0.0/0")}, {{"8.8.4.4", "8.8.4.4"}}},
      {"prefix 32 holds one",
       {entry("10.3.3.3/32", "10.4.4.4/32")},
       {{"10.4.4.4", "10.3.3.3"}, {"10.4.4.5", nullptr}, {"10.3.3.3", nullptr}}},
      {"one mapped network twice: the later real one",
       {entry("10.1.0.0/24", "192.168.9.0/24"), entry("10.2.0.0/24", "192.168.9.0/24")},
       {{"192.168.9.1", "10.2.0.1"}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    CidrSet set([&] { return test.entries; });
    EXPECT_TRUE(set.is_empty());
    // A new set already counts as having seen an empty configuration, so reading an empty one is
    // no change and refresh() returns false.
    EXPECT_EQ(set.refresh(), !test.entries.empty());
    EXPECT_EQ(set.is_empty(), test.entries.empty());
    for (const auto& lookup : test.lookups) {
      SCOPED_TRACE(lookup.destination);
      auto real = set.contains(addr(lookup.destination));
      if (lookup.real == nullptr) {
        EXPECT_FALSE(real.has_value());
      } else {
        // An assertion that ends the test, because the next line dereferences the result.
        ASSERT_TRUE(real.has_value());
        EXPECT_EQ(*real, addr(lookup.real));
      }
    }
  }
}

TEST(CidrSetTest, RebuildsOnlyWhenTheConfigurationChanged) {
  std::vector<ProxyNetworkConfig> current = {entry("10.1.0.0/16")};
  // The reader captures current by reference, so an edit below is what the next refresh() sees.
  CidrSet set([&] { return current; });
  EXPECT_TRUE(set.refresh());
  EXPECT_FALSE(set.refresh());
  // The allow texts mean nothing to the set, but a change of them is a change of the configuration.
  current[0].allow = std::vector<std::string>{"tcp:22"};
  // contains() would answer the same as before; true here shows that whole entries are compared,
  // not just their networks.
  EXPECT_TRUE(set.refresh());
  EXPECT_FALSE(set.refresh());
  EXPECT_EQ(set.contains(addr("10.1.0.1")), addr("10.1.0.1"));
  // A removed network stops matching; an emptied configuration empties the set.
  current = {entry("10.2.0.0/16", "192.168.0.0/16")};
  EXPECT_TRUE(set.refresh());
  EXPECT_FALSE(set.contains(addr("10.1.0.1")).has_value());
  EXPECT_EQ(set.contains(addr("192.168.3.4")), addr("10.2.3.4"));
  current.clear();
  EXPECT_TRUE(set.refresh());
  EXPECT_TRUE(set.is_empty());
  EXPECT_FALSE(set.contains(addr("192.168.3.4")).has_value());
}

// Runs keep_current() against the real clock with a period of 10 ms, changes the configuration
// under it, then drops the set and expects the task to finish.
TEST(CidrSetTest, TheTaskFollowsTheConfigurationAndEndsWithTheSet) {
  asio::io_context io;
  std::mutex mutex;
  std::vector<ProxyNetworkConfig> current;
  std::atomic<int> reads{0};
  velmora::async::Clock& clock = velmora::async::real_clock();
  auto set = std::make_shared<CidrSet>([&] {
    ++reads;
    std::lock_guard lock(mutex);
    return current;
  });
  // The task takes a weak pointer, so set stays the only lasting owner.
  auto task = velmora::async::spawn(io, CidrSet::keep_current(set, clock, std::chrono::milliseconds(10)));
  velmora::testing::run_coro(io, [&]() -> asio::awaitable<void> {
    // The first read comes at once; an empty configuration leaves the set empty.
    while (reads.load() == 0) {
      co_await clock.sleep_for(std::chrono::milliseconds(1));
    }
    // reads goes up inside the reader, so by now the task has begun its first refresh; whether or
    // not that has finished, the set is empty.
    EXPECT_TRUE(set->is_empty());
    {
      // The block releases the mutex before the next co_await; the reader needs the same mutex to
      // see the new entry.
      std::lock_guard lock(mutex);
      current = {entry("10.7.0.0/16")};
    }
    // Bounded: 1000 periods.
    for (int waited = 0; waited < 1000 && !set->contains(addr("10.7.1.1")); ++waited) {
      co_await clock.sleep_for(std::chrono::milliseconds(10));
    }
    // The wait above also ends when its 1000 rounds of 10 ms run out, so the result is checked
    // here.
    EXPECT_EQ(set->contains(addr("10.7.1.1")), addr("10.7.1.1"));
    // Drops the last owner. The task finds this out at its next tick, when lock() gives null, and
    // join() then returns; a task that kept the set alive would hang here.
    set.reset();
    co_await task.join();
  }());
}

// Covers bytes 6 and 7 of the header, with each flag and both ends of the offset on their own and
// combined. 0x40 0x00 is whole, while 0x40 0x01 is a fragment by its offset.
TEST(CidrSetTest, FragmentsAreTheFlaggedOrOffsetOnes) {
  struct Fragment {
    std::uint8_t byte6;
    std::uint8_t byte7;
    bool fragment;
  };
  const std::vector<Fragment> cases = {
      {0x00, 0x00, false}, {0x40, 0x00, false},  // don't-fragment alone
      {0x20, 0x00, true},  {0x60, 0x00, true},   // more fragments
      {0x00, 0x01, true},  {0x01, 0x00, true},   // offset, low and high bits
      {0x40, 0x01, true},  {0x1F, 0xFF, true},
  };
  for (const auto& test : cases) {
    std::vector<std::uint8_t> header(20, 0);
    header[0] = 0x45;
    header[6] = test.byte6;
    header[7] = test.byte7;
    EXPECT_EQ(is_ipv4_fragment(header), test.fragment) << int(test.byte6) << " " << int(test.byte7);
  }
  // Seven bytes with more-fragments set: the answer is still false, as byte 7 is needed for the
  // offset and the length check comes first.
  const std::vector<std::uint8_t> short_packet = {0x45, 0, 0, 20, 0, 0, 0x20};
  EXPECT_FALSE(is_ipv4_fragment(short_packet));
}

}  // namespace
}  // namespace tarnwick::gateway

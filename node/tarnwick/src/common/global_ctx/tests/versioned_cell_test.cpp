// The address caches: a copy filled while its source changed is never kept as current, whichever way a read and a
// change interleave; and under threads, a read that starts after a change never answers the value before it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/config/toml_config_loader.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/global_ctx/versioned_cell.hpp"

namespace tarnwick::global_ctx {
namespace {

// A source the cell reads, with a hook that runs after the value was taken and before the cell stores it: the
// window in which a change makes a fill stale.
struct Source {
  int value = 1;
  int reads = 0;
  std::function<void()> between_read_and_store;
  int read() {
    ++reads;
    const int taken = value;
    if (auto hook = std::exchange(between_read_and_store, nullptr)) hook();
    return taken;
  }
};

TEST(VersionedCell, AFillThatRacesAChangeIsReadAgainAndNeverHidesTheNewValue) {
  struct Case {
    const char* name;
    // Runs on the cell and source before the checked read; may install the hook.
    std::function<void(VersionedCell<int>&, Source&)> interleave;
    int first_answer;   // what the racing read itself returns
    int then_answer;    // what the next read returns
    int reads_in_all;   // reads of the source by both calls (and the hook's own)
  };
  const std::vector<Case> cases = {
      {"no change: the second read is the copy", [](auto&, auto&) {}, 1, 1, 1},
      {"changed before the read", [](VersionedCell<int>& cell, Source& s) {
         s.value = 2;
         cell.source_changed();
       }, 2, 2, 1},
      {"changed between read and store: the stale fill is not kept",
       [](VersionedCell<int>& cell, Source& s) {
         s.between_read_and_store = [&] {
           s.value = 2;
           cell.source_changed();
         };
       },
       1, 2, 2},
      {"source changed but not yet announced: old copy until the announcement",
       [](VersionedCell<int>& cell, Source& s) {
         cell.get([&] { return s.read(); });
         s.value = 2;
       },
       1, 1, 1},
      {"a later reader's fill inside the window is kept over the racing one",
       [](VersionedCell<int>& cell, Source& s) {
         s.between_read_and_store = [&] {
           s.value = 2;
           cell.source_changed();
           EXPECT_EQ(cell.get([&] { return s.read(); }), 2);
         };
       },
       1, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VersionedCell<int> cell;
    Source source;
    c.interleave(cell, source);
    EXPECT_EQ(cell.get([&] { return source.read(); }), c.first_answer);
    EXPECT_EQ(cell.get([&] { return source.read(); }), c.then_answer);
    EXPECT_EQ(source.reads, c.reads_in_all);
  }
}

TEST(VersionedCell, AChangedSourceIsReadOnceAfterEachAnnouncement) {
  VersionedCell<int> cell;
  Source source;
  for (int round = 1; round <= 3; ++round) {
    source.value = round * 10;
    cell.source_changed();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cell.get([&] { return source.read(); }), round * 10);
    EXPECT_EQ(source.reads, round);
  }
}

// The real context over the real configuration: one thread sets numbered addresses, others read them. Each reader
// notes the last number whose set had returned before its read began; the read must answer that number or a later
// one. After the writer ends every reader sees its last address.
TEST(GlobalCtxAddresses, ReadersRacingSetIpv4NeverKeepAnAddressOlderThanTheLastSet) {
  auto loaded = config::TomlConfigLoader::new_from_str("ipv4 = \"10.9.0.0/24\"\n");
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto ctx = GlobalCtx::create(loaded.value());
  constexpr int kSets = 3000;
  const auto address = [](int n) {
    return velmora::net::parse_ipv4_inet("10.9." + std::to_string(n / 256) + "." + std::to_string(n % 256) + "/24").value();
  };
  const auto number = [](const velmora::net::Ipv4Inet& inet) {
    const auto u = inet.address.to_u32();
    return static_cast<int>(((u >> 8) & 0xFF) * 256 + (u & 0xFF));
  };
  std::atomic<int> published{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale_reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int at_least = published.load();
        const auto seen = ctx->get_ipv4();
        if (!seen || number(*seen) < at_least) ++stale_reads;
      }
    });
  }
  for (int n = 1; n <= kSets; ++n) {
    ctx->set_ipv4(address(n));
    published.store(n);
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale_reads.load(), 0);
  ASSERT_TRUE(ctx->get_ipv4());
  EXPECT_EQ(number(*ctx->get_ipv4()), kSets);
  EXPECT_EQ(velmora::net::to_string(*ctx->get_ipv4()), velmora::net::to_string(*ctx->config().get_ipv4()));
}

}  // namespace
}  // namespace tarnwick::global_ctx

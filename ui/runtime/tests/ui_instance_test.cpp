/*
 * Checks the three parts a window's state rests on: a registry that finds objects by type and tag,
 * an observable value with its subscriptions, and the UI instance that owns globals and tasks. The
 * tests look mostly at lifetimes: who keeps an entry, and what happens to a listener or a task
 * once its owner is gone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora/ui/runtime/completer.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/ui_instance.hpp"

namespace velmora::ui::runtime {
namespace {

struct Model {
  int value = 0;
};

TEST(ObjectRegistry, ByTypeAndTagWithPermanentEntries) {
  ObjectRegistry registry;
  auto plain = registry.put(std::make_shared<Model>(Model{1}));
  auto tagged = registry.put(std::make_shared<Model>(Model{2}), "peer_1");
  EXPECT_EQ(registry.find<Model>()->value, 1);
  EXPECT_EQ(registry.find<Model>("peer_1")->value, 2);
  EXPECT_EQ(registry.find<Model>("peer_2"), nullptr);
  EXPECT_EQ(registry.find<std::string>(), nullptr);  // the type is part of the key

  registry.put(std::make_shared<Model>(Model{3}));  // replaces a plain entry
  EXPECT_EQ(registry.find<Model>()->value, 3);

  // The last argument makes the entry permanent. A later put under the same key hands back the
  // object already there instead of storing the 5, and removal fails unless it passes the same
  // flag.
  auto permanent = registry.put(std::make_shared<Model>(Model{4}), "global", true);
  auto kept = registry.put(std::make_shared<Model>(Model{5}), "global");
  EXPECT_EQ(kept, permanent);
  EXPECT_FALSE(registry.remove<Model>("global"));
  EXPECT_TRUE(registry.remove<Model>("global", true));
  EXPECT_TRUE(registry.remove<Model>("peer_1"));
  EXPECT_FALSE(registry.is_registered<Model>("peer_1"));
}

TEST(Observable, NotifiesChangesInOrderAndListenersMayUnsubscribeDuringNotification) {
  Observable<std::string> text("a");
  std::vector<std::string> heard;
  // Declared ahead of `first` so that the first listener can capture it by reference and reset it;
  // it is filled in below.
  Subscription second;
  Subscription first = text.listen([&](const std::string& v) {
    heard.push_back("1:" + v);
    second.reset();  // the later listener is skipped from now on
  });
  second = text.listen([&](const std::string& v) { heard.push_back("2:" + v); });
  text.set("a");  // unchanged: nobody hears it
  EXPECT_TRUE(heard.empty());
  text.set("b");
  EXPECT_EQ(heard, (std::vector<std::string>{"1:b"}));
  // refresh() notifies although the value is still "b", which takes the heard entries from one to
  // two.
  text.refresh();
  EXPECT_EQ(heard.back(), "1:b");
  EXPECT_EQ(heard.size(), 2u);
  first.reset();
  // `second` was reset inside the callback and `first` just now, so no listener is left.
  EXPECT_EQ(text.listener_count(), 0u);

  Subscription outlives;
  {
    Observable<int> shortlived;
    outlives = shortlived.listen([](int) {});
  }
  outlives.reset();  // must not touch the destroyed value
}

// global<Counter>() builds its object from the UiInstance it belongs to, hence this constructor.
struct Counter {
  explicit Counter(UiInstance& ui) : instance(&ui) {}
  UiInstance* instance;
  int hits = 0;
};

TEST(UiInstance, GlobalsArePerInstanceAndTasksAreCancelledWithIt) {
  ManualScheduler scheduler;
  Messenger messenger(scheduler);
  bool resumed = false;
  Completer<void> never(scheduler);
  {
    UiInstance window_a(scheduler, messenger);
    UiInstance window_b(scheduler, messenger);
    window_a.global<Counter>().hits = 3;
    EXPECT_EQ(window_a.global<Counter>().instance, &window_a);
    EXPECT_EQ(window_b.global<Counter>().hits, 0);  // windows share nothing
    EXPECT_TRUE(window_a.has_global<Counter>());
    EXPECT_FALSE(window_a.has_global<Model>());

    auto wait = [&]() -> Task<void> {
      co_await never.task();
      resumed = true;
    };
    // The instance takes over the task. It is cancelled when window_a is destroyed at the end of
    // the block, so the later complete() finds nobody to resume.
    window_a.spawn(wait());
    EXPECT_EQ(window_a.tasks().size(), 1u);
  }
  never.complete();
  scheduler.run_pending();
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace velmora::ui::runtime

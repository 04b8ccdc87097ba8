// A connection's loop on a worker thread handles its packets there by the plain handler, beside other workers and
// the receive task: each packet once, each sender's in its order, never ahead of a queued one; what must wait runs
// on the receive task's executor unless the step said it may stay, and the loop resumes only after it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tarnwick/peers/packet_sender.hpp"
#include "velmora/testing/settle.hpp"

namespace tarnwick::peers {
namespace {

namespace asio = boost::asio;

using velmora::testing::settle;

tunnel::ZCPacket packet_of(const std::string& text) { return tunnel::ZCPacket::from_payload(text); }

std::string text_of(const tunnel::ZCPacket& p) {
  auto payload = p.payload();
  return std::string(payload.begin(), payload.end());
}

// As a connection's loop sends: by plain calls when send_now takes the packet, awaiting its rest, else by send().
// The loop's one sender serves all its packets (it remembers what of its own it queued).
asio::awaitable<void> loop_send(PacketSender& sender, std::string text, bool queue, std::shared_ptr<std::string> how) {
  tunnel::ZCPacket p = packet_of(text);
  ReceiveTurn::Rest rest;
  if (!queue && sender.send_now(p, PacketSender::Follow::Unknown, rest)) {
    *how = rest ? "plain, rest" : "plain";
    if (rest) co_await std::move(*rest);
    *how += ", done";
    co_return;
  }
  *how = "queued";
  auto sent = co_await sender.send(std::move(p));
  if (!sent) *how = "failed";
}

// One thread: a worker's packet is handled by a plain call on its own executor, its rest runs on the receive
// task's, and while a packet is queued the worker's next one queues behind it.
TEST(WorkerHandling, PlainOnTheWorkerRestAtHomeAndNeverAheadOfAQueuedPacket) {
  asio::io_context home{1}, worker{1};
  auto turn = std::make_shared<ReceiveTurn>();
  auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(8);
  std::vector<std::string> handled;
  std::map<std::string, std::string> where;  // the executor each packet's plain step and rest ran on
  auto gate = std::make_shared<velmora::async::Notifier>();
  auto on = [&] { return home.get_executor().running_in_this_thread() ? "home" : "worker"; };
  ReceiveTurn::Handler plain = [&](tunnel::ZCPacket p) -> ReceiveTurn::Rest {
    const std::string text = text_of(p);
    handled.push_back(text);
    where[text] = on();
    if (text == "w1") {
      return [](std::map<std::string, std::string>& w, decltype(on) at, std::shared_ptr<velmora::async::Notifier> g)
                 -> asio::awaitable<void> {
        w["w1 rest"] = at();
        co_await g->wait();
      }(where, on, gate);
    }
    return std::nullopt;
  };
  bool served = false;
  asio::co_spawn(home, turn->serve(std::move(rx), plain), [&](std::exception_ptr) { served = true; });
  settle(home);
  std::optional<PacketSender> sender(PacketSender(std::move(tx), turn).on_worker());
  PacketSender& to_worker = *sender;

  auto w1 = std::make_shared<std::string>();
  asio::co_spawn(worker, loop_send(to_worker, "w1", false, w1), asio::detached);
  settle(worker);
  EXPECT_EQ(where["w1"], "worker");
  EXPECT_EQ(*w1, "plain, rest");
  settle(home);
  EXPECT_EQ(where["w1 rest"], "home");
  settle(worker);
  EXPECT_EQ(*w1, "plain, rest") << "the loop resumes only once the rest has finished";
  gate->notify_one();
  settle(home);
  settle(worker);
  EXPECT_EQ(*w1, "plain, rest, done");

  // q1 queues (the home thread has not run yet): w2 may not go first, and queues too; another worker's
  // connection, with nothing queued of its own, is not held back.
  auto q1 = std::make_shared<std::string>();
  auto w2 = std::make_shared<std::string>();
  std::optional<PacketSender> other(to_worker);  // as another connection's loop holds it
  auto o1 = std::make_shared<std::string>();
  asio::co_spawn(worker, loop_send(to_worker, "q1", true, q1), asio::detached);
  settle(worker);
  asio::co_spawn(worker, loop_send(to_worker, "w2", false, w2), asio::detached);
  settle(worker);
  asio::co_spawn(worker, loop_send(*other, "o1", false, o1), asio::detached);
  settle(worker);
  EXPECT_EQ(*q1, "queued");
  EXPECT_EQ(*w2, "queued");
  EXPECT_EQ(*o1, "plain, done");
  settle(home);
  EXPECT_EQ(handled, (std::vector<std::string>{"w1", "o1", "q1", "w2"}));
  EXPECT_EQ(where["q1"], "home");

  // Idle again: handled on the worker once more.
  auto w3 = std::make_shared<std::string>();
  asio::co_spawn(worker, loop_send(to_worker, "w3", false, w3), asio::detached);
  settle(worker);
  EXPECT_EQ(*w3, "plain, done");
  EXPECT_EQ(where["w3"], "worker");
  other.reset();
  sender.reset();  // the last sender: the receive task ends
  settle(home);
  EXPECT_TRUE(served);
}

// Without a receive task serving, a worker's packets queue; once it serves (after the queued one), the same
// sender's next packet is handled on the worker.
TEST(WorkerHandling, WithoutTheReceiveTaskAWorkersPacketQueuesUntilItServes) {
  asio::io_context home{1}, worker{1};
  auto turn = std::make_shared<ReceiveTurn>();
  auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(8);
  std::optional<PacketSender> sender(PacketSender(std::move(tx), turn).on_worker());
  auto first = std::make_shared<std::string>();
  asio::co_spawn(worker, loop_send(*sender, "w1", false, first), asio::detached);
  settle(worker);
  EXPECT_EQ(*first, "queued");

  std::vector<std::string> handled;
  ReceiveTurn::Handler plain = [&](tunnel::ZCPacket p) -> ReceiveTurn::Rest {
    handled.push_back(text_of(p) + (home.get_executor().running_in_this_thread() ? " at home" : " on the worker"));
    return std::nullopt;
  };
  asio::co_spawn(home, turn->serve(std::move(rx), plain), asio::detached);
  settle(home);
  auto second = std::make_shared<std::string>();
  asio::co_spawn(worker, loop_send(*sender, "w2", false, second), asio::detached);
  settle(worker);
  EXPECT_EQ(*second, "plain, done");
  EXPECT_EQ(handled, (std::vector<std::string>{"w1 at home", "w2 on the worker"}));
  sender.reset();
  settle(home);
}

// Several threads at once: four workers' connections and one on the receive task's thread, some packets queued,
// some leaving a rest for the receive task's thread and some a rest that stays on the worker.
TEST(WorkerHandling, ManyThreadsEachPacketOnceEachSendersInOrderRestsWhereTheyBelong) {
  constexpr int kWorkers = 4;
  constexpr int kPackets = 3000;
  asio::io_context home{1};
  auto home_guard = asio::make_work_guard(home);
  std::thread home_thread([&] { home.run(); });
  const std::thread::id home_id = home_thread.get_id();

  std::mutex mutex;  // guards the records below
  std::map<int, std::vector<int>> seen;  // per sender, the packet numbers in the order their handling began
  int off_home_plain = 0, rests_at_home = 0, rests_stayed = 0, misplaced_rests = 0;

  auto turn = std::make_shared<ReceiveTurn>();
  auto [tx, rx] = velmora::async::channel<tunnel::ZCPacket>(16);
  ReceiveTurn::Handler plain = [&](tunnel::ZCPacket p) -> ReceiveTurn::Rest {
    const std::string text = text_of(p);
    const int sender = std::stoi(text.substr(0, text.find('-')));
    const int n = std::stoi(text.substr(text.find('-') + 1));
    {
      std::lock_guard lock(mutex);
      seen[sender].push_back(n);
      if (std::this_thread::get_id() != home_id) ++off_home_plain;
    }
    if (n % 37 == 5) {
      return [](std::mutex& m, int& at_home, int& wrong, std::thread::id h) -> asio::awaitable<void> {
        std::lock_guard lock(m);
        (std::this_thread::get_id() == h ? at_home : wrong)++;
        co_return;
      }(mutex, rests_at_home, misplaced_rests, home_id);
    }
    if (n % 53 == 7 && WorkerHandling::active()) {
      WorkerHandling::rest_may_stay();
      return [](std::mutex& m, int& stayed, int& wrong, std::thread::id h) -> asio::awaitable<void> {
        std::lock_guard lock(m);
        (std::this_thread::get_id() != h ? stayed : wrong)++;
        co_return;
      }(mutex, rests_stayed, misplaced_rests, home_id);
    }
    return std::nullopt;
  };
  std::atomic<bool> served{false};
  asio::post(home, [&, rx = std::move(rx)]() mutable {
    asio::co_spawn(home, turn->serve(std::move(rx), plain), [&](std::exception_ptr) { served = true; });
  });

  // Each connection's loop: its packets one after the other, every 97th through the queue. After every other one
  // of those a worker's loop waits until the receive task has drained the channel (`drained`): under load the
  // channel may otherwise never be seen empty, and every packet of the run would queue; after the others its
  // packets race the queued ones, and must still not overtake them.
  auto connection = [](PacketSender sender, int id, const ReceiveTurn* drained) -> asio::awaitable<void> {
    for (int n = 0; n < kPackets; ++n) {
      const std::string text = std::to_string(id) + "-" + std::to_string(n);
      auto how = std::make_shared<std::string>();
      const bool queue = n % 97 == 0;
      co_await loop_send(sender, text, queue, how);
      if (queue && drained && (n / 97) % 2 == 0) {
        while (drained->queued() != 0) std::this_thread::yield();
      }
    }
  };
  std::vector<std::unique_ptr<asio::io_context>> workers;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    workers.push_back(std::make_unique<asio::io_context>(1));
    asio::co_spawn(*workers.back(), connection(PacketSender(tx, turn).on_worker(), w + 1, turn.get()), asio::detached);
  }
  // Started once serving (a packet queued before the turn is offered is fine too, but the test wants both paths).
  while (!turn->take_for_caller()) std::this_thread::yield();
  turn->release_caller();
  for (auto& io : workers) threads.emplace_back([&io] { io->run(); });
  asio::post(home, [&] { asio::co_spawn(home, connection(PacketSender(tx, turn), 0, nullptr), asio::detached); });
  for (auto& t : threads) t.join();
  // The home connection may still be sending, and a worker's last packet may still be queued: wait until every
  // sender's last packet was handled.
  for (bool all = false; !all; std::this_thread::yield()) {
    std::lock_guard lock(mutex);
    all = true;
    for (int s = 0; s <= kWorkers; ++s) all = all && seen[s].size() >= static_cast<std::size_t>(kPackets);
  }
  {
    auto drop = std::move(tx);  // the last sender goes: the receive task ends
  }
  asio::post(home, [&] { home_guard.reset(); });
  home_thread.join();

  EXPECT_TRUE(served.load());
  for (int s = 0; s <= kWorkers; ++s) {
    std::vector<int> want(kPackets);
    for (int n = 0; n < kPackets; ++n) want[n] = n;
    EXPECT_EQ(seen[s], want) << "sender " << s;
  }
  EXPECT_GT(off_home_plain, 0);
  EXPECT_EQ(misplaced_rests, 0);
  int with_home_rest = 0;
  for (int n = 0; n < kPackets; ++n) with_home_rest += n % 37 == 5 ? 1 : 0;
  EXPECT_EQ(rests_at_home, (kWorkers + 1) * with_home_rest);
  EXPECT_GT(rests_stayed, 0);
}

}  // namespace
}  // namespace tarnwick::peers

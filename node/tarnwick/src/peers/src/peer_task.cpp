#include "tarnwick/peers/peer_task.hpp"

#include <algorithm>
#include <random>
#include <variant>

#include "tarnwick/peers/peer_manager.hpp"
#include "velmora/async/select.hpp"
#include "velmora/log/log.hpp"

namespace tarnwick::peers {

std::string peer_task_key_text(std::uint32_t peer_id) { return std::to_string(peer_id); }

namespace peer_task_detail {
namespace {

namespace asio = boost::asio;
using velmora::log::Level;

// The ends race each other and the period nearly always wins: the waits it cancels end without an exception.
asio::awaitable<WaitEnd> period_end(velmora::async::Clock& clock) {
  const auto ended = co_await clock.sleep_until_or_cancelled(clock.now() + kPeerTaskPeriod);
  co_return ended ? WaitEnd::cancelled : WaitEnd::period;
}

asio::awaitable<WaitEnd> wake_end(velmora::async::Notifier& wake) {
  const bool woken = co_await wake.wait_or_cancelled();
  co_return woken ? WaitEnd::wake : WaitEnd::cancelled;
}

// The notifier's own count moves with every wake-up the signal gives; it was read before the signal's version was
// compared, so a raise after the comparison ends this wait at once.
asio::awaitable<WaitEnd> demand_end(P2pDemandSignal& demand, std::uint64_t notifier_seen) {
  const bool changed = co_await demand.notify.wait_changed_or_cancelled(notifier_seen);
  co_return changed ? WaitEnd::demand : WaitEnd::cancelled;
}

asio::awaitable<WaitEnd> first_of(asio::awaitable<WaitEnd> a, asio::awaitable<WaitEnd> b) {
  auto won = co_await velmora::async::select(std::move(a), std::move(b));
  co_return std::visit([](WaitEnd end) { return end; }, won);
}

std::minstd_rand& order_source() {
  thread_local std::minstd_rand source(std::random_device{}());
  return source;
}

}  // namespace

std::uint64_t demand_version(const P2pDemandSignal& demand) { return demand.version.load(); }

asio::awaitable<WaitEnd> wait_for_next_pass(velmora::async::Clock& clock, velmora::async::Notifier& wake,
                                            P2pDemandSignal* demand, std::uint64_t seen) {
  std::vector<asio::awaitable<WaitEnd>> ends;
  if (demand) {
    const std::uint64_t notifier_seen = demand->notify.version();
    if (demand_version(*demand) != seen) co_return WaitEnd::demand;
    ends.push_back(demand_end(*demand, notifier_seen));
  }
  ends.push_back(period_end(clock));
  ends.push_back(wake_end(wake));
  // No end has priority: when several are ready at once, the one raced first wins, so the order is drawn anew.
  std::shuffle(ends.begin(), ends.end(), order_source());
  asio::awaitable<WaitEnd> rest = std::move(ends.back());
  for (std::size_t i = ends.size() - 1; i-- > 0;) rest = first_of(std::move(ends[i]), std::move(rest));
  co_return co_await std::move(rest);
}

bool launch_event_enabled() { return velmora::log::enabled(Level::Debug, kPeerTaskLogTarget); }

void log_launch(const std::string& item) {
  velmora::log::event(Level::Debug, kPeerTaskLogTarget, "launch hole punching task", {{"item", item}});
}

void log_outcome(const velmora::Result<PeerTaskResult, velmora::async::TaskError>& outcome) {
  if (outcome) {
    if (*outcome) return;
    if (!velmora::log::enabled(Level::Error, kPeerTaskLogTarget)) return;
    velmora::log::event(Level::Error, kPeerTaskLogTarget, "hole punching task failed",
                        {{"task_ret", outcome->error().debug_text()}});
    return;
  }
  if (!velmora::log::enabled(Level::Error, kPeerTaskLogTarget)) return;
  const auto& why = outcome.error();
  const std::string e =
      why.code == velmora::async::TaskErrc::cancelled ? std::string("cancelled") : "failed unexpectedly: " + why.message;
  velmora::log::event(Level::Error, kPeerTaskLogTarget, "hole punching task aborted", {{"e", e}});
}

}  // namespace peer_task_detail
}  // namespace tarnwick::peers

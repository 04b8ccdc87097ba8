// The local-network probe on faked discovery, with the network-check queue and the main queue on manual clocks.

#include <gtest/gtest.h>

#include "velmora/host/app/velmora_network_check.hpp"
#include "fakes.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/runtime/manual_scheduler.hpp"

namespace velmora::host {
namespace {

using namespace std::chrono_literals;

struct NetworkCheckTest : ::testing::Test {
  fakes::FakeDnsSd dns_sd;
  ui::runtime::ManualScheduler queue;
  ui::runtime::ManualScheduler main;
  int uuids = 0;
  VelmoraNetworkCheck check{dns_sd, queue, main, [this] { return "UUID-" + std::to_string(++uuids); }};
  std::vector<std::string> answers;

  void start(const std::string& who) {
    check.start([this, who](bool result) { answers.push_back(who + (result ? "=true" : "=false")); });
  }
  void see(const std::vector<std::string>& names, std::size_t browser = 0) {
    std::vector<DnsSdService> results;
    for (const std::string& name : names) results.push_back(DnsSdService{name, "_velmora-setup._tcp", "local."});
    dns_sd.browsers.at(browser)->on_results(results);
  }
};

TEST_F(NetworkCheckTest, SeeingItsOwnServiceAnswersTrueAndEndsTheProbe) {
  start("a");
  ASSERT_EQ(dns_sd.listeners.size(), 1u);
  EXPECT_EQ(dns_sd.listeners[0]->service,
            (DnsSdService{"Velmora-UUID-1", "_velmora-setup._tcp", ""}));
  EXPECT_TRUE(dns_sd.listeners[0]->started);
  EXPECT_TRUE(dns_sd.browsers[0]->started);
  EXPECT_EQ(dns_sd.browsers[0]->service.type, "_velmora-setup._tcp");
  // Another device's advertisement does not end it.
  see({"Velmora-SOMEONE-ELSE"});
  main.run_pending();
  EXPECT_TRUE(answers.empty());
  see({"Velmora-SOMEONE-ELSE", "Velmora-UUID-1"});
  EXPECT_TRUE(answers.empty());  // answers come on the main queue
  main.run_pending();
  EXPECT_EQ(answers, (std::vector<std::string>{"a=true"}));
  EXPECT_TRUE(dns_sd.listeners[0]->cancelled);
  EXPECT_TRUE(dns_sd.browsers[0]->cancelled);
  // Results after success change nothing; a later check runs a new probe with a new name.
  see({"Velmora-UUID-1"});
  queue.advance(31s);
  main.run_pending();
  EXPECT_EQ(answers.size(), 1u);
  start("b");
  EXPECT_EQ(dns_sd.listeners.at(1)->service.name, "Velmora-UUID-2");
}

TEST_F(NetworkCheckTest, EachProbeAdvertisesItsOwnNameOfAFreshUpperCaseUuid) {
  // The app's own UUID maker, read back by Python's uuid module: "Velmora-", then the standard 8-4-4-4-12 form in
  // upper case, a new one for every probe.
  VelmoraNetworkCheck app_check{dns_sd, queue, main, &new_probe_uuid};
  std::vector<std::string> names;
  for (int probe = 0; probe < 3; ++probe) {
    app_check.start([](bool) {});
    names.push_back(app_check.current_name());
    app_check.cancel([] {});
  }
  main.run_pending();
  ASSERT_EQ(dns_sd.listeners.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(dns_sd.listeners[i]->service.name, names[i]);
  const testing::OracleResult read = testing::run_python(R"(
import sys, uuid
for name in sys.argv[1:]:
    prefix, text = name[:8], name[8:]
    sys.stdout.write("%s %s\n" % (prefix == "Velmora-", str(uuid.UUID(text)).upper() == text))
sys.stdout.write("distinct %s\n" % (len(set(sys.argv[1:])) == len(sys.argv[1:])))
)",
                                                         names);
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "True True\nTrue True\nTrue True\ndistinct True\n") << names[0];
}

TEST_F(NetworkCheckTest, ChecksDuringAProbeShareItsResultWithinThirtySeconds) {
  start("a");
  queue.advance(10s);
  start("b");
  EXPECT_EQ(dns_sd.listeners_created, 1);
  queue.advance(19999ms);
  main.run_pending();
  EXPECT_TRUE(answers.empty());
  queue.advance(1ms);  // 30 s after the probe started
  main.run_pending();
  EXPECT_EQ(answers, (std::vector<std::string>{"a=false", "b=false"}));
}

TEST_F(NetworkCheckTest, FailuresAnswerFalse) {
  struct Case {
    const char* what;
    std::function<void(NetworkCheckTest&)> fail;
  } cases[] = {
      {"listener fails", [](NetworkCheckTest& t) { t.dns_sd.listeners.back()->on_state(DnsSdState::kFailed); }},
      {"browser fails", [](NetworkCheckTest& t) { t.dns_sd.browsers.back()->on_state(DnsSdState::kFailed); }},
  };
  for (const Case& c : cases) {
    answers.clear();
    start("x");
    // Other states are not failures.
    dns_sd.listeners.back()->on_state(DnsSdState::kWaiting);
    dns_sd.browsers.back()->on_state(DnsSdState::kReady);
    main.run_pending();
    EXPECT_TRUE(answers.empty()) << c.what;
    c.fail(*this);
    c.fail(*this);  // a second failure of the ended probe changes nothing
    main.run_pending();
    EXPECT_EQ(answers, (std::vector<std::string>{"x=false"})) << c.what;
  }
}

TEST_F(NetworkCheckTest, AProbeWithoutAListenerAnswersFalseWithoutBrowserOrTimer) {
  dns_sd.listener_possible = false;
  start("a");
  main.run_pending();
  EXPECT_EQ(answers, (std::vector<std::string>{"a=false"}));
  EXPECT_TRUE(dns_sd.browsers.empty());
  EXPECT_EQ(queue.timer_count(), 0u);
}

TEST_F(NetworkCheckTest, CancelEndsTheProbeBeforeItAnswersItself) {
  bool cancel_answered = false;
  check.cancel([&] { cancel_answered = true; });  // nothing runs: it only answers
  main.run_pending();
  EXPECT_TRUE(cancel_answered);
  EXPECT_EQ(dns_sd.listeners_created, 0);

  start("a");
  start("b");
  check.cancel([&] { answers.push_back("cancel"); });
  main.run_pending();
  EXPECT_EQ(answers, (std::vector<std::string>{"a=false", "b=false", "cancel"}));
  EXPECT_TRUE(dns_sd.listeners[0]->cancelled);
}

}  // namespace
}  // namespace velmora::host

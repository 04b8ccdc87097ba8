// A TXT lookup through the process resolver (its own loop thread, the system-then-fallback order, the answer
// decoded into records) against a bare c-ares loop asking the same server for the same name in the same run.
// Both ask a dnsmasq in a namespace of this program's own; goal: ours at most 1.2 times the bare loop.
#include <benchmark/benchmark.h>

#include <ares.h>
#include <sys/select.h>

#include <boost/asio/io_context.hpp>

#include "../tests/dns_test_servers.hpp"
#include "tarnwick/dns/dns_resolver.hpp"
#include "velmora/bench_support/ratio_reporter.hpp"
#include "velmora/testing/netns.hpp"
#include "velmora/testing/run_coro.hpp"

namespace {

std::shared_ptr<tarnwick::dns::DnsResolver> resolver;

// The whole timing loop runs inside one coroutine, as a node's task would make its lookups.
boost::asio::awaitable<void> lookup_loop(benchmark::State& state) {
  for (auto _ : state) {
    auto r = co_await resolver->lookup_txt("peer.test");
    if (!r || r->empty()) state.SkipWithError("lookup failed");
  }
}

void BM_TxtLookupOurResolver(benchmark::State& state) {
  velmora::testing::run_coro(lookup_loop(state), {.limit = std::chrono::seconds(120),
                                                  .after_done = velmora::testing::AfterDone::Stop});
}
BENCHMARK(BM_TxtLookupOurResolver)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_TxtLookupBareCares(benchmark::State& state) {
  ares_channel channel = nullptr;
  ares_options opts{};
  opts.flags = ARES_FLAG_NOSEARCH;
  static char lookups[] = "b";
  opts.lookups = lookups;
  ares_init_options(&channel, &opts, ARES_OPT_FLAGS | ARES_OPT_LOOKUPS);
  ares_set_servers_ports_csv(channel, "127.0.0.1:5353");
  for (auto _ : state) {
    bool done = false;
    int records = 0;
    auto callback = [](void* arg, int status, int, unsigned char* abuf, int alen) {
      auto* out = static_cast<std::pair<bool*, int*>*>(arg);
      *out->first = true;
      ares_txt_ext* head = nullptr;
      if (status == ARES_SUCCESS && ares_parse_txt_reply_ext(abuf, alen, &head) == ARES_SUCCESS) {
        for (auto* p = head; p; p = p->next) ++*out->second;
        ares_free_data(head);
      }
    };
    std::pair<bool*, int*> out{&done, &records};
    ares_query(channel, "peer.test", 1, 16, callback, &out);
    while (!done) {
      fd_set readers, writers;
      FD_ZERO(&readers);
      FD_ZERO(&writers);
      int nfds = ares_fds(channel, &readers, &writers);
      timeval tv{};
      timeval* tvp = ares_timeout(channel, nullptr, &tv);
      select(nfds, &readers, &writers, nullptr, tvp);
      ares_process(channel, &readers, &writers);
    }
    if (records == 0) state.SkipWithError("lookup failed");
  }
  ares_destroy(channel);
}
BENCHMARK(BM_TxtLookupBareCares)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  velmora::testing::NetLab lab;
  auto& ns = lab.add_namespace("dnsb");
  ns.enter();
  tarnwick::dns::testing::Dnsmasq dnsmasq(ns, "127.0.0.1", 5353,
                                         {"--txt-record=peer.test,tcp://10.0.0.1:11010 udp://10.0.0.1:11010"});
  tarnwick::dns::DnsSettings settings;
  settings.fallback_servers = {"127.0.0.1:5353"};
  settings.resolv_conf_path = "/nonexistent/resolv.conf";
  settings.hosts_path = "/nonexistent/hosts";
  resolver = tarnwick::dns::DnsResolver::create(settings);
  using velmora::bench_support::Goal;
  using velmora::bench_support::Measure;
  velmora::bench_support::RatioReporter reporter;
  reporter.add_ratio("txt lookup through our resolver / bare c-ares loop", Measure::time("BM_TxtLookupOurResolver"),
                     Measure::time("BM_TxtLookupBareCares"), Goal::at_most(1.2));
  int status = velmora::bench_support::run_benchmarks(argc, argv, reporter);
  resolver.reset();
  return status;
}

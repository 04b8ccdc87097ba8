// Prints the Prometheus text the statistics service renders for series the node's traffic does not make: one whose
// label key is held twice (status, "first" then "second"), beside one of the same name without it.
#include <cstdio>

#include "tarnwick/launcher/stats_service.hpp"

int main() {
  using tarnwick::stats::LabelSet;
  using tarnwick::stats::LabelType;
  using tarnwick::stats::MetricName;
  tarnwick::stats::StatsManager manager;
  const auto twice = LabelSet()
                         .with_label_type(LabelType::status("first"))
                         .with_label_type(LabelType::network_name("repeated-key"))
                         .with_label_type(LabelType::status("second"));
  manager.get_counter(MetricName::PeerRpcErrors, twice).add(5);
  manager.get_counter(MetricName::PeerRpcErrors, LabelSet().with_label_type(LabelType::network_name("plain")))
      .add(2);
  std::fputs(tarnwick::launcher::prometheus_text_of(manager.get_all_metrics()).c_str(), stdout);
  return 0;
}

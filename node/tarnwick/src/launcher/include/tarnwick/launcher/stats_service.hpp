#pragma once
// The instance's answer to the statistics queries: every counter of its statistics manager as records, or as the
// text a Prometheus scraper reads. Each call takes a fresh snapshot (sorted by metric name, then by label text);
// the service holds the instance's context weakly and answers "tarnwick::common::global_ctx::GlobalCtx not
// available" once the context is gone.

#include <memory>
#include <string>
#include <vector>

#include "api_instance.svc.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/stats/stats_manager.hpp"

namespace tarnwick::launcher {

// One record per sample in snapshot order; a label key given twice keeps its later value.
::api::instance::GetStatsResponse stats_response_of(const std::vector<stats::MetricSample>& samples);
::api::instance::GetStatsResponse stats_response_of_views(const std::vector<stats::MetricView>& samples);

// Prometheus text exposition: one "# TYPE <name> counter" line per metric name, an empty line between two names,
// sample lines "<name>{k=\"v\",...} <value>" (labels in key order, values escaped) or "<name> <value>"; no HELP
// lines, no timestamps; the empty text for no samples. A label key held twice is written once, with the later value.
std::string prometheus_text_of(const std::vector<stats::MetricSample>& samples);
std::string prometheus_text_of_views(const std::vector<stats::MetricView>& samples);

class StatsService final : public ::api::instance::StatsRpc {
 public:
  explicit StatsService(std::weak_ptr<global_ctx::GlobalCtx> ctx);
  proto::RpcTask<::api::instance::GetStatsResponse> get_stats(proto::BaseController controller,
                                                              ::api::instance::GetStatsRequest request) override;
  proto::RpcTask<::api::instance::GetPrometheusStatsResponse> get_prometheus_stats(
      proto::BaseController controller, ::api::instance::GetPrometheusStatsRequest request) override;

 private:
  std::weak_ptr<global_ctx::GlobalCtx> ctx_;
};

}  // namespace tarnwick::launcher

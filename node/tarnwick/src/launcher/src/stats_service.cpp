#include "tarnwick/launcher/stats_service.hpp"

#include "tarnwick/common/error_constructors.hpp"

namespace tarnwick::launcher {
namespace {

void append_escaped_label_value(std::string& out, const std::string& value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

}  // namespace

::api::instance::GetStatsResponse stats_response_of(const std::vector<stats::MetricSample>& samples) {
  ::api::instance::GetStatsResponse response;
  for (const auto& sample : samples) {
    auto* metric = response.add_metrics();
    metric->set_name(std::string(stats::to_string(sample.name)));
    metric->set_value(sample.value);
    auto& labels = *metric->mutable_labels();
    for (const auto& label : sample.labels.labels()) labels[label.key] = label.value;
  }
  return response;
}

std::string prometheus_text_of(const std::vector<stats::MetricSample>& samples) {
  std::string text;
  std::string_view current;
  for (const auto& sample : samples) {
    const std::string_view name = stats::to_string(sample.name);
    if (name != current) {
      if (!current.empty()) text += '\n';
      text.append("# TYPE ").append(name).append(" counter\n");
      current = name;
    }
    text.append(name);
    const auto& labels = sample.labels.labels();
    if (!labels.empty()) {
      text += '{';
      bool first = true;
      for (std::size_t i = 0; i < labels.size(); ++i) {
        // A key held twice is written once, with its later value (equal keys lie side by side, in the order
        // added): a scraper refuses the whole target over a sample whose label name repeats.
        if (i + 1 < labels.size() && labels[i + 1].key == labels[i].key) continue;
        if (!first) text += ',';
        first = false;
        text.append(labels[i].key).append("=\"");
        append_escaped_label_value(text, labels[i].value);
        text += '"';
      }
      text += '}';
    }
    text.append(" ").append(std::to_string(sample.value)).append("\n");
  }
  return text;
}

proto::RpcTask<::api::instance::GetStatsResponse> StatsService::get_stats(proto::BaseController,
                                                                          ::api::instance::GetStatsRequest) {
  auto ctx = ctx_.lock();
  if (!ctx) co_return velmora::err(proto::RpcError::execution(common::global_ctx_unavailable_error().message()));
  co_return stats_response_of(ctx->stats().get_all_metrics());
}

proto::RpcTask<::api::instance::GetPrometheusStatsResponse> StatsService::get_prometheus_stats(
    proto::BaseController, ::api::instance::GetPrometheusStatsRequest) {
  auto ctx = ctx_.lock();
  if (!ctx) co_return velmora::err(proto::RpcError::execution(common::global_ctx_unavailable_error().message()));
  ::api::instance::GetPrometheusStatsResponse response;
  response.set_prometheus_text(prometheus_text_of(ctx->stats().get_all_metrics()));
  co_return response;
}

}  // namespace tarnwick::launcher

#include "tarnwick/launcher/stats_service.hpp"

#include <mutex>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/proto/wire.hpp"

namespace tarnwick::launcher {
namespace {

using stats::MetricName;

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

// Whether every label of every record has a key and a value: then libprotobuf writes the reply as our writer does,
// several times faster (an answer holds a record with a small map per series, 10,000 and more).
bool labels_all_set(const google::protobuf::Message& message) {
  const auto& response = static_cast<const ::api::instance::GetStatsResponse&>(message);
  for (const auto& metric : response.metrics()) {
    for (const auto& [key, value] : metric.labels()) {
      if (key.empty() || value.empty()) return false;
    }
  }
  return true;
}

}  // namespace

StatsService::StatsService(std::weak_ptr<global_ctx::GlobalCtx> ctx) : ctx_(std::move(ctx)) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    proto::register_map_entry_check(::api::instance::GetStatsResponse::descriptor(), labels_all_set);
  });
}

namespace {

// What one series of either kind of snapshot holds.
MetricName name_of(const stats::MetricSample& s) { return s.name; }
const stats::LabelSet& labels_of(const stats::MetricSample& s) { return s.labels; }
std::uint64_t value_of(const stats::MetricSample& s) { return s.value; }
MetricName name_of(const stats::MetricView& s) { return s.data->name; }
const stats::LabelSet& labels_of(const stats::MetricView& s) { return s.data->labels; }
std::uint64_t value_of(const stats::MetricView& s) { return s.value; }

template <class Series>
::api::instance::GetStatsResponse response_of(const std::vector<Series>& samples) {
  ::api::instance::GetStatsResponse response;
  response.mutable_metrics()->Reserve(static_cast<int>(samples.size()));
  for (const auto& sample : samples) {
    auto* metric = response.add_metrics();
    metric->set_name(std::string(stats::to_string(name_of(sample))));
    metric->set_value(value_of(sample));
    auto& labels = *metric->mutable_labels();
    for (const auto& label : labels_of(sample).labels()) labels[label.key] = label.value;
  }
  return response;
}

template <class Series>
std::string prometheus_of(const std::vector<Series>& samples) {
  std::string text;
  std::string_view current;
  for (const auto& sample : samples) {
    const std::string_view name = stats::to_string(name_of(sample));
    if (name != current) {
      if (!current.empty()) text += '\n';
      text.append("# TYPE ").append(name).append(" counter\n");
      current = name;
    }
    text.append(name);
    const auto& labels = labels_of(sample).labels();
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
    text.append(" ").append(std::to_string(value_of(sample))).append("\n");
  }
  return text;
}

}  // namespace

::api::instance::GetStatsResponse stats_response_of(const std::vector<stats::MetricSample>& samples) {
  return response_of(samples);
}

::api::instance::GetStatsResponse stats_response_of_views(const std::vector<stats::MetricView>& samples) {
  return response_of(samples);
}

std::string prometheus_text_of(const std::vector<stats::MetricSample>& samples) { return prometheus_of(samples); }

std::string prometheus_text_of_views(const std::vector<stats::MetricView>& samples) { return prometheus_of(samples); }

proto::RpcTask<::api::instance::GetStatsResponse> StatsService::get_stats(proto::BaseController,
                                                                          ::api::instance::GetStatsRequest) {
  auto ctx = ctx_.lock();
  if (!ctx) co_return velmora::err(proto::RpcError::execution(common::global_ctx_unavailable_error().message()));
  co_return stats_response_of_views(ctx->stats().get_all_metric_views());
}

proto::RpcTask<::api::instance::GetPrometheusStatsResponse> StatsService::get_prometheus_stats(
    proto::BaseController, ::api::instance::GetPrometheusStatsRequest) {
  auto ctx = ctx_.lock();
  if (!ctx) co_return velmora::err(proto::RpcError::execution(common::global_ctx_unavailable_error().message()));
  ::api::instance::GetPrometheusStatsResponse response;
  response.set_prometheus_text(prometheus_text_of_views(ctx->stats().get_all_metric_views()));
  co_return response;
}

}  // namespace tarnwick::launcher

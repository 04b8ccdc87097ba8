#pragma once
// The peer manager's traffic recorder is the per-network TrafficMetrics record (four groups: data and control,
// sent and received); this name stays for the callers that know it by it.

#include "tarnwick/peers/traffic_metrics.hpp"

namespace tarnwick::peers {

using TrafficRecorder = TrafficMetrics;
using TrafficRecorderPtr = TrafficMetricsPtr;

}  // namespace tarnwick::peers

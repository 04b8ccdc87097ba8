#pragma once
// The per-call controller of every call and every served request.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tarnwick/proto/messages.hpp"

namespace tarnwick::rpc {

struct BaseControllerRawData {
  std::optional<std::string> raw_input;
  std::optional<std::string> raw_output;
};

// Copies share `raw_data`, so a caller holding a copy reads what the call stored.
struct BaseController {
  std::int32_t timeout_ms = 5000;
  std::int32_t trace_id = 0;
  std::shared_ptr<std::mutex> raw_data_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<BaseControllerRawData> raw_data = std::make_shared<BaseControllerRawData>();
  std::optional<::common::TunnelInfo> tunnel_info;

  std::optional<std::string> get_raw_input() const {
    std::lock_guard lock(*raw_data_mutex);
    return raw_data->raw_input;
  }
  std::optional<std::string> get_raw_output() const {
    std::lock_guard lock(*raw_data_mutex);
    return raw_data->raw_output;
  }
  void set_raw_input(std::string bytes) {
    std::lock_guard lock(*raw_data_mutex);
    raw_data->raw_input = std::move(bytes);
  }
  void set_raw_output(std::string bytes) {
    std::lock_guard lock(*raw_data_mutex);
    raw_data->raw_output = std::move(bytes);
  }
};

}  // namespace tarnwick::rpc

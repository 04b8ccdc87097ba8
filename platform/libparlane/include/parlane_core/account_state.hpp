#pragma once
// The provider sign-in the core runs for the account page: one attempt at a time, kept in memory only (the token
// of a finished sign-in is handed to the user interface, which stores it as its option rules say).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform::parlane {

struct AccountSignIn {
  uint64_t attempt = 0;  // 0: none; numbers are unique in the process, so a cancelled attempt's work is recognised
  std::string op;
  std::string server;  // the account server's address at the start, without a trailing "/"
  std::string code;  // the account server's code of the attempt, once the start was answered
  std::string url;
  std::string state_msg;
  std::string failed_msg;
  std::optional<nlohmann::json> auth_body;
  bool querying = false;               // a query of the account server is on its way
  std::vector<int64_t> waiting_reads;  // ports of the result reads that wait for it
};

}  // namespace velmora::platform::parlane

#pragma once
// Small helpers shared by the configuration tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tarnwick/config/toml_config_loader.hpp"

namespace tarnwick::config::testing {

inline std::shared_ptr<TomlConfigLoader> load_ok(const std::string& text) {
  auto loaded = TomlConfigLoader::new_from_str(text);
  if (!loaded) {
    ADD_FAILURE() << "load failed: " << loaded.error().debug_text();
    return TomlConfigLoader::new_from_str("").value();
  }
  return loaded.value();
}

// The cause of a failed load: the TOML reader's report (line, excerpt, reason).
inline std::string load_failure(const std::string& text) {
  auto loaded = TomlConfigLoader::new_from_str(text);
  if (loaded) {
    ADD_FAILURE() << "load unexpectedly succeeded:\n" << text;
    return {};
  }
  auto chain = loaded.error().chain();
  EXPECT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain.front().rfind("failed to parse config file: ", 0), 0u) << chain.front();
  return chain.size() > 1 ? chain[1] : chain.front();
}

// The reason line of a failed load (the last line of the report).
inline std::string load_reason(const std::string& text) {
  std::string report = load_failure(text);
  while (!report.empty() && report.back() == '\n') report.pop_back();
  std::size_t last = report.rfind('\n');
  return last == std::string::npos ? report : report.substr(last + 1);
}

}  // namespace tarnwick::config::testing

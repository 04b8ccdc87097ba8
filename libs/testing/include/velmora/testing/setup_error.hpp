#pragma once
#include <stdexcept>
#include <string>

namespace velmora::testing {

// Thrown when a test's precondition cannot be set up (no root, no namespace, missing interpreter). GoogleTest
// reports it as a failure with this text: tests never skip silently.
class TestSetupError : public std::runtime_error {
 public:
  explicit TestSetupError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace velmora::testing

/*
 * Builds errors whose wording is fixed here, so that callers supply only the changing parts, such
 * as a path, a time limit or an error code.
 */
#include "tarnwick/common/error_constructors.hpp"

namespace tarnwick::common {

Error peer_manager_unavailable_error() {
  return Error::from_text(fmt::format("{} not available", "tarnwick::peers::peer_manager::PeerManager"));
}

Error global_ctx_unavailable_error() {
  return Error::from_text(fmt::format("{} not available", "tarnwick::common::global_ctx::GlobalCtx"));
}

Error manual_connector_manager_unavailable_error() {
  return Error::from_text(
      fmt::format("{} not available", "tarnwick::connector::manual::ManualConnectorManager"));
}

// A text of "dial" with a limit of 1500 ms reads "dial timeout after 1.5s". The result holds the
// DynamicError alternative, so code that tests for the Timeout alternative does not match it.
CommonError timeout_error_after(std::string text, std::chrono::nanoseconds limit) {
  return CommonError::DynamicError{
      error_from_text(fmt::format("{} timeout after {}", text, format_duration(limit)))};
}

Error machine_id_no_parent_error(const std::filesystem::path& path) {
  return error_from_text(fmt::format("machine id state file {} has no parent directory", path.string()));
}

Error machine_id_move_error(std::error_code error, const std::filesystem::path& path) {
  return io_error_with_formatted_context(
      error, fmt::format("failed to move machine id state file into place at {}", path.string()));
}

}  // namespace tarnwick::common

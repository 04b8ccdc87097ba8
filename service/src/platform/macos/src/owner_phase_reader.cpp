#include "service/platform_macos/owner_phase_reader.hpp"

namespace service::platform_macos {

namespace {

constexpr const char* kTooMuch = "屏幕状态超出允许范围。";
constexpr const char* kInvalidState = "系统返回的屏幕状态无效。";
constexpr const char* kRefused = "系统拒绝创建屏幕，原有屏幕保持可用。";

constexpr std::size_t kMaxPending = 32768;

OwnerPhaseOutcome failed(const char* text) { return OwnerPhaseOutcome{std::nullopt, text}; }

}  // namespace

OwnerReadyDisplay read_ready_display(const nlohmann::json& ready) {
  OwnerReadyDisplay display;
  if (!ready.is_object()) return display;
  if (auto id = ready.find("display_id"); id != ready.end() && id->is_number_unsigned()) {
    const std::uint64_t value = id->get<std::uint64_t>();
    if (value >= 1 && value <= 0xFFFFFFFFull) display.display_id = static_cast<std::uint32_t>(value);
  }
  if (auto modes = ready.find("modes"); modes != ready.end()) display.modes = *modes;
  return display;
}

std::optional<OwnerPhaseOutcome> OwnerPhaseReader::feed(std::string_view bytes) {
  pending_.append(bytes);
  // The limit holds for what one read leaves pending, before its lines are taken out.
  if (pending_.size() > kMaxPending) return failed(kTooMuch);
  std::size_t start = 0;
  for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
    const std::string_view line(pending_.data() + start, end + 1 - start);
    start = end + 1;
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded()) return failed(kInvalidState);
    if (!value.is_object()) continue;
    auto phase = value.find("phase");
    if (phase == value.end() || !phase->is_string()) continue;
    // Whatever follows the ready line is dropped with the reader.
    if (*phase == "owner_ready") return OwnerPhaseOutcome{std::move(value), {}};
    if (*phase == "failed") return failed(kRefused);
  }
  pending_.erase(0, start);
  return std::nullopt;
}

}  // namespace service::platform_macos

#include "velmora/ui/models/quality_monitor_model.hpp"

#include <charconv>

#include "velmora/ui/models/session_ffi.hpp"

namespace velmora::ui::models {

namespace {

// A JSON value as the text the overlay shows ("30" for 30 and for "30").
std::string value_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::optional<long long> whole_number(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

struct Malformed {};

}  // namespace

QualityMonitorModel::QualityMonitorModel(SessionContext& context, std::weak_ptr<FFI> session)
    : context_(context), session_(std::move(session)) {}

runtime::Subscription QualityMonitorModel::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

void QualityMonitorModel::notifyListeners() {
  changes_.update([](uint64_t& n) { ++n; });
}

runtime::Task<bridge::CoreResult<void>> QualityMonitorModel::checkShowQualityMonitor(std::string sessionId) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) {
    bridge::CoreCallError unbound{"NO_CORE", "the window is not bound", {}};
    co_return velmora::err(std::move(unbound));
  }
  const bridge::SessionId id(sessionId);
  const std::string option = "show-quality-monitor";
  auto answer = co_await core->sessionGetToggleOption(id, option);
  if (!answer) co_return velmora::err(std::move(answer).error());
  const bool on = answer->has_value() && **answer;
  if (on != show_) {
    show_ = on;
    notifyListeners();
  }
  co_return velmora::Result<void, bridge::CoreCallError>();
}

bool QualityMonitorModel::velmoraRemote() const {
  auto session = session_.lock();
  return session && session->id().starts_with("vlr-");
}

std::string QualityMonitorModel::velmoraDelay() const {
  const runtime::TimePoint now = context_.scheduler.now();
  if (!network_health_.observedDelay() || network_health_.stale(now)) return kNoDelayYet;
  return data_.delay.value_or("") + "ms";
}

std::optional<std::string> QualityMonitorModel::networkWarning() const {
  auto session = session_.lock();
  if (!session || !session->id().starts_with("vlr-") || session->ffiModel().pi.displays.empty()) return std::nullopt;
  return network_health_.warning(context_.scheduler.now());
}

void QualityMonitorModel::updateQualityStatus(const Json& event) {
  const runtime::TimePoint now = context_.scheduler.now();
  const bool remote = velmoraRemote();
  if (remote) network_health_.tick(now);
  // The text of a key the report holds, none when absent or empty; a value that is no text ends the update.
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    auto found = event.find(key);
    if (found == event.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw Malformed{};
    std::string text = found->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
  };
  try {
    if (auto speed = text_of("speed")) data_.speed = std::move(*speed);
    if (auto fps = text_of("fps")) {
      Json object = Json::parse(*fps, nullptr, false);
      if (object.is_discarded() || !object.is_object()) throw Malformed{};
      auto session = session_.lock();
      if (!session) {
        data_.fps.reset();
      } else {
        const PeerInfo& pi = session->ffiModel().pi;
        if (pi.currentDisplay == -1) {
          if (!object.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < pi.displays.size(); ++i) {
              auto value = object.find(std::to_string(i));
              if (i > 0) joined += ' ';
              joined += value == object.end() ? std::string("0") : value_text(*value);
            }
            data_.fps = std::move(joined);
          }
        } else {
          auto value = object.find(std::to_string(pi.currentDisplay));
          if (value != object.end()) data_.fps = value_text(*value);
        }
      }
    }
    if (auto delay = text_of("delay")) {
      if (remote) {
        if (auto ms = whole_number(*delay)) network_health_.observeDelay(*ms, now);
      }
      data_.delay = std::move(*delay);
    }
    if (auto bitrate = text_of("target_bitrate")) data_.targetBitrate = std::move(*bitrate);
    if (auto codec = text_of("codec_format")) data_.codecFormat = std::move(*codec);
    if (auto chroma = text_of("chroma")) data_.chroma = std::move(*chroma);
  } catch (const Malformed&) {
    return;
  }
  notifyListeners();
}

}  // namespace velmora::ui::models

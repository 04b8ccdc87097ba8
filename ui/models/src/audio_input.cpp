#include "velmora/ui/models/audio_input.hpp"

#include <algorithm>

namespace velmora::ui::models {

namespace {
const char* const kAudioInputOption = "audio-input";
}  // namespace

AudioInput::AudioInput(SessionContext& context, bool isCm, AudioInputUse use)
    : context_(context), is_cm_(isCm), use_(use) {}

runtime::Subscription AudioInput::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

std::optional<std::string> AudioInput::noInputTip() const {
  if (!is_cm_ || !hidden_) return std::nullopt;
  return context_.dialogs.tr("no_audio_input_device_tip");
}

runtime::Task<void> AudioInput::load() {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  const std::weak_ptr<bool> alive = alive_;
  bridge::CoreResult<std::vector<std::string>> inputs = co_await core->mainGetSoundInputs();
  if (alive.expired()) co_return;
  if (!inputs) log("the audio inputs were not read: " + inputs.error().message);
  const std::vector<std::string> names = inputs ? *inputs : std::vector<std::string>();
  auto loopback = core->mainAudioSupportLoopback();
  default_entry_ = loopback && *loopback ? context_.dialogs.tr("System Sound") : std::string();
  entries_.clear();
  if (!default_entry_.empty()) entries_.push_back(default_entry_);
  for (const std::string& name : names) {
    if (name != default_entry_) entries_.push_back(name);
  }
  hidden_ = names.empty();
  bridge::CoreResult<std::string> current = velmora::err(bridge::CoreCallError{});
  if (use_ == AudioInputUse::generalOption) {
    current = co_await core->mainGetOption(kAudioInputOption);
  } else {
    current = co_await core->getVoiceCallInputDevice(is_cm_);
  }
  if (alive.expired()) co_return;
  if (!current) log("the chosen audio input was not read: " + current.error().message);
  const std::string chosen = current ? *current : std::string();
  // An input that is gone (or none chosen) shows as the default entry.
  const bool listed = std::find(entries_.begin(), entries_.end(), chosen) != entries_.end();
  selected_ = chosen.empty() || !listed ? default_entry_ : chosen;
  changes_.update([](uint64_t& n) { ++n; });
}

runtime::Task<void> AudioInput::choose(std::string entry) {
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) co_return;
  const std::weak_ptr<bool> alive = alive_;
  const std::string stored = entry == default_entry_ ? std::string() : entry;
  bridge::CoreResult<void> set = velmora::err(bridge::CoreCallError{});
  if (use_ == AudioInputUse::generalOption) {
    set = co_await core->mainSetOption(kAudioInputOption, stored);
  } else {
    set = co_await core->setVoiceCallInputDevice(is_cm_, stored);
  }
  if (alive.expired()) co_return;
  if (!set) {
    log("the audio input was not stored: " + set.error().message);
    co_return;
  }
  selected_ = entry;
  changes_.update([](uint64_t& n) { ++n; });
}

}  // namespace velmora::ui::models

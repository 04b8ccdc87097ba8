#pragma once
// An audio-input chooser for one side (the connection manager or the controlling side) and one use (a voice call,
// or the general option of the settings page). Its entries are the core's audio inputs, with the translated "System Sound" first (and as
// the default) where the core can record the computer's own sound. During a voice call the choice is the call's
// input device on that side; the settings page's is the option "audio-input". The default entry is stored as
// the empty text.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/ui/models/session_context.hpp"
#include "velmora/ui/runtime/observable.hpp"
#include "velmora/ui/runtime/task.hpp"

namespace velmora::ui::models {

enum class AudioInputUse { voiceCall, generalOption };

class AudioInput {
 public:
  AudioInput(SessionContext& context, bool isCm, AudioInputUse use);
  AudioInput(const AudioInput&) = delete;
  AudioInput& operator=(const AudioInput&) = delete;

  // Reads the inputs, the loopback support and the current choice from the core.
  runtime::Task<void> load();
  // The entries in their order, the default one among them ("System Sound" with loopback support, else "").
  const std::vector<std::string>& entries() const { return entries_; }
  const std::string& defaultEntry() const { return default_entry_; }
  // The entry shown as chosen.
  const std::string& selected() const { return selected_; }
  // No audio input: the chooser is hidden (the connection manager shows noInputTip instead).
  bool hidden() const { return hidden_; }
  // The connection manager's text for a computer without audio inputs; none elsewhere or when there are inputs.
  std::optional<std::string> noInputTip() const;
  // The user picks `entry`: the default entry is stored as the empty text.
  runtime::Task<void> choose(std::string entry);

  [[nodiscard]] runtime::Subscription listen(std::function<void()> listener);

 private:
  void log(const std::string& line) const { context_.debug("[AudioInput] " + line); }

  SessionContext& context_;
  bool is_cm_;
  AudioInputUse use_;
  std::vector<std::string> entries_;
  std::string default_entry_;
  std::string selected_;
  bool hidden_ = true;
  runtime::Observable<uint64_t> changes_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::ui::models

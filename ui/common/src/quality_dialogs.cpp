#include "velmora/ui/common/quality_dialogs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/msgbox.hpp"
#include "velmora/ui/common/toast.hpp"
#include "velmora/ui/common/velmora_session_panels.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {

namespace {

using bridge::SessionId;
using Controls = DialogControls<bool>;

std::optional<long long> parse_decimal(std::string_view text) {
  long long value = 0;
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The core's number of a version, as wide as the core gives it (a narrower one would reorder large numbers).
std::int64_t version_number(DialogEnvironment& env, const std::string& version) {
  bridge::ParlaneImpl* core = env.core();
  return core != nullptr ? core->versionToNumber(version).value_or(0) : 0;
}

}  // namespace

runtime::Task<QualityOffer> quality_offer(DialogEnvironment& env, const QualitySession& session) {
  bool public_server = false;
  if (bridge::ParlaneImpl* core = env.core()) {
    auto asking = core->mainIsUsingPublicServer();
    auto answer = co_await asking;
    public_server = answer && *answer;
  }
  const bool relayed_public = public_server && !(session.directConnection && session.directConnection());
  const std::int64_t peer = version_number(env, session.peerVersion);
  QualityOffer offer;
  offer.hideFps = relayed_public || peer < version_number(env, "1.2.0");
  offer.hideMoreQuality = relayed_public || peer < version_number(env, "1.2.2");
  co_return offer;
}

int upstream_quality(std::optional<int> stored, bool hideMoreQuality) {
  const int q = stored.value_or(50);
  if (q < 10 || q > (hideMoreQuality ? 100 : 2000)) return 50;
  return q;
}

int upstream_fps(std::optional<std::string> stored) {
  const auto parsed = stored ? parse_decimal(*stored) : std::nullopt;
  const long long fps = parsed.value_or(30);
  return fps < 5 || fps > 120 ? 30 : static_cast<int>(fps);
}

int product_quality(std::optional<int> stored) { return std::clamp(stored.value_or(50), 10, 100); }

int product_fps(std::optional<std::string> stored) {
  const auto parsed = stored ? parse_decimal(*stored) : std::nullopt;
  return static_cast<int>(std::clamp<long long>(parsed.value_or(30), 5, 120));
}

namespace {

struct UpstreamState {
  int quality = 50, fps = 30;
  bool hideFps = false, hideMore = false;
  bool more = false;
  bool quality_sent = false, fps_sent = false;
  runtime::ScopedTimer quality_rest, fps_rest;
};

runtime::Task<void> set_custom_values(DialogEnvironment* e, std::string sessionId, std::shared_ptr<UpstreamState> s,
                                      std::optional<int> quality, std::optional<int> fps) {
  e->debug("setCustomValues quality:" + (quality ? std::to_string(*quality) : std::string("null")) +
           ", fps:" + (fps ? std::to_string(*fps) : std::string("null")));
  bridge::ParlaneImpl* core = e->core();
  if (core == nullptr) co_return;
  const SessionId id(sessionId);
  if (quality) {
    auto storing = core->sessionSetCustomImageQuality(id, *quality);
    (void)co_await storing;
    s->quality_sent = true;
  }
  if (fps) {
    auto storing = core->sessionSetCustomFps(id, *fps);
    (void)co_await storing;
    s->fps_sent = true;
  }
  if (!s->quality_sent) {
    auto storing = core->sessionSetCustomImageQuality(id, s->quality);
    (void)co_await storing;
    s->quality_sent = true;
  }
  if (!s->hideFps && !s->fps_sent) {
    auto storing = core->sessionSetCustomFps(id, s->fps);
    (void)co_await storing;
    s->fps_sent = true;
  }
}

struct ProductState {
  double quality = 50, fps = 30;
  bool offerFps = true;
  bool busy = false;
};

runtime::Task<void> apply_product(DialogEnvironment* e, std::string sessionId, std::shared_ptr<ProductState> s,
                                  Controls controls) {
  if (s->busy) co_return;
  s->busy = true;
  controls.setState();
  bridge::ParlaneImpl* core = e->core();
  std::string failure = core == nullptr ? "the window is not bound to the core" : "";
  if (core != nullptr) {
    const SessionId id(sessionId);
    auto storing_quality = core->sessionSetCustomImageQuality(id, static_cast<int>(std::lround(s->quality)));
    auto q = co_await storing_quality;
    if (!q) failure = q.error().message;
    if (failure.empty() && s->offerFps) {
      auto storing_fps = core->sessionSetCustomFps(id, static_cast<int>(std::lround(s->fps)));
      auto f = co_await storing_fps;
      if (!f) failure = f.error().message;
    }
  }
  if (failure.empty()) {
    controls.close(true);
    co_return;
  }
  e->debug("Failed to apply image quality: " + failure);
  showToast(e->toasts, e->tr("Failed"));
  s->busy = false;
  controls.setState();
}

}  // namespace

runtime::Task<void> customImageQualityDialog(DialogEnvironment& env, QualitySession session) {
  bridge::ParlaneImpl* core = env.core();
  if (core == nullptr || session.dialogManager == nullptr) co_return;
  // The session's dialogs may go with its tab while the core answers the questions below.
  std::weak_ptr<bool> session_alive = session.dialogManager->aliveToken();
  auto offering = quality_offer(env, session);
  const QualityOffer offer = co_await offering;
  const SessionId id(session.sessionId);
  std::optional<int> stored_quality;
  auto reading_quality = core->sessionGetCustomImageQuality(id);
  auto list = co_await reading_quality;
  if (list && *list && !(*list)->empty()) stored_quality = (**list)[0];
  std::optional<std::string> stored_fps;
  const std::string fps_key = "custom-fps";
  auto reading_fps = core->sessionGetOption(id, fps_key);
  auto fps_option = co_await reading_fps;
  if (session_alive.expired()) co_return;
  if (fps_option && *fps_option) stored_fps = **fps_option;
  DialogEnvironment* e = &env;
  const std::string sessionId = session.sessionId;

  if (env.isProduct()) {
    auto s = std::make_shared<ProductState>();
    s->quality = product_quality(stored_quality);
    s->fps = product_fps(stored_fps);
    s->offerFps = !offer.hideFps;
    runtime::start_detached(session.dialogManager->show<bool>([e, s, sessionId](Controls& controls) {
      auto apply = [e, s, sessionId, controls] { runtime::start_detached(apply_product(e, sessionId, s, controls)); };
      auto close = [controls] { controls.close(); };
      VelmoraImageQualityContent values;
      values.bitrate = s->quality;
      values.frameRate = s->fps;
      values.showFrameRate = s->offerFps;
      if (!s->busy) {
        values.bitrateChanged = [s, controls](double v) { s->quality = v; controls.setState(); };
        values.frameRateChanged = [s, controls](double v) { s->fps = v; controls.setState(); };
      }
      CustomAlertDialog d;
      d.title = text("自定义画质");
      d.content = velmoraImageQualityContent(values);
      d.max_width = 360;
      d.actions = velmoraImageQualityActions(apply, close, s->busy);
      if (!s->busy) {
        d.onSubmit = apply;
        d.onCancel = close;
      }
      return d;
    }));
    co_return;
  }

  auto s = std::make_shared<UpstreamState>();
  s->hideFps = offer.hideFps;
  s->hideMore = offer.hideMoreQuality;
  s->quality = upstream_quality(stored_quality, offer.hideMoreQuality);
  s->fps = upstream_fps(stored_fps);
  s->more = !s->hideMore && s->quality > 100;
  OverlayDialogManager* m = session.dialogManager;
  runtime::start_detached(m->show<bool>([e, m, s, sessionId](Controls& controls) {
    // Close ends every dialog of the session's window, not only this one.
    auto close = [e, m, s, sessionId] {
      // A value still resting goes now: its timer ends with the dialog.
      const std::optional<int> resting_quality = s->quality_rest.cancel() ? std::optional<int>(s->quality) : std::nullopt;
      const std::optional<int> resting_fps = s->fps_rest.cancel() ? std::optional<int>(s->fps) : std::nullopt;
      runtime::start_detached(set_custom_values(e, sessionId, s, resting_quality, resting_fps));
      m->dismissAll();
    };
    SliderNode quality;
    quality.label = e->tr("Bitrate");
    quality.min = 10;
    quality.max = s->more ? 2000 : 100;
    quality.divisions = s->more ? 199 : 18;
    quality.value = s->quality;
    quality.value_text = std::to_string(s->quality) + "%";
    // Reported once the value has rested for 1 s.
    quality.on_changed = [e, s, sessionId, controls](double v) {
      s->quality = static_cast<int>(std::lround(v));
      controls.setState();
      // The timer holds the state weakly: a dialog that went with its window takes the timer along.
      s->quality_rest = runtime::ScopedTimer(
          e->scheduler->post_after(std::chrono::seconds(1), [e, weak = std::weak_ptr<UpstreamState>(s), sessionId] {
            if (auto state = weak.lock()) runtime::start_detached(set_custom_values(e, sessionId, state, state->quality, std::nullopt));
          }));
    };
    Nodes content{quality};
    if (!s->hideMore) {
      CheckboxNode more;
      more.label = e->tr("More");
      more.value = s->more;
      more.on_changed = [s, controls](std::optional<bool> v) {
        if (!v) return;
        s->more = *v;
        if (!s->more && s->quality > 100) s->quality = 100;
        controls.setState();
      };
      content.push_back(more);
    }
    if (!s->hideFps) {
      SliderNode fps;
      fps.label = e->tr("FPS");
      fps.min = 5;
      fps.max = 120;
      fps.divisions = 23;
      fps.value = s->fps;
      fps.value_text = std::to_string(s->fps);
      fps.on_changed = [e, s, sessionId, controls](double v) {
        s->fps = static_cast<int>(std::lround(v));
        controls.setState();
        s->fps_rest = runtime::ScopedTimer(
            e->scheduler->post_after(std::chrono::seconds(1), [e, weak = std::weak_ptr<UpstreamState>(s), sessionId] {
              if (auto state = weak.lock()) runtime::start_detached(set_custom_values(e, sessionId, state, std::nullopt, state->fps));
            }));
      };
      content.push_back(fps);
    }
    CustomAlertDialog d;
    TextNode title;
    title.text = e->tr("Custom Image Quality");
    title.size = 21;
    d.title = Node(title);
    d.content = column(std::move(content), 8);
    d.actions = Nodes{dialogButton(*e, "Close", close)};
    // Esc sends nothing further, but a value still resting goes now, as its timer (which ends with the dialog)
    // would have sent it.
    d.onCancel = [e, s, sessionId, controls] {
      const bool quality_resting = s->quality_rest.cancel();
      const bool fps_resting = s->fps_rest.cancel();
      if (quality_resting) runtime::start_detached(set_custom_values(e, sessionId, s, s->quality, std::nullopt));
      if (fps_resting) runtime::start_detached(set_custom_values(e, sessionId, s, std::nullopt, s->fps));
      controls.close();
    };
    return d;
  }));
}

std::optional<int> validateTrackpadSpeed(DialogEnvironment& env, const std::string& text_value) {
  const auto value = parse_decimal(text_value);
  if (value && *value >= 10 && *value <= 1000) return static_cast<int>(*value);
  if (env.toasts != nullptr) env.toasts->show(env.tr("Invalid format") + ": 10-1000", 0.0, 0.8, true);
  return std::nullopt;
}

namespace {

struct TrackpadState {
  int initial = 100;
  int value = 100;
  std::string current_text;
  bool busy = false;
  std::shared_ptr<TextController> field;
  runtime::Subscription subscription;
};

runtime::Task<void> submit_trackpad(DialogEnvironment* e, QualitySession session, std::shared_ptr<TrackpadState> s,
                                    Controls controls, std::optional<std::string> given) {
  if (s->busy) co_return;
  if (given) s->current_text = *given;
  const auto speed = validateTrackpadSpeed(*e, s->current_text);
  if (!speed) co_return;
  s->busy = true;
  controls.setState();
  std::string failure;
  if (*speed != s->initial) {
    bridge::ParlaneImpl* core = e->core();
    if (core == nullptr) {
      failure = "the window is not bound to the core";
    } else {
      // The input model behind updateTrackpadSpeed goes with the session's tab, and with it these dialogs.
      std::weak_ptr<bool> session_alive = session.dialogManager->aliveToken();
      const SessionId id(session.sessionId);
      auto storing = core->sessionSetTrackpadSpeed(id, *speed);
      auto stored = co_await storing;
      if (!stored) failure = stored.error().message;
      if (session_alive.expired()) co_return;
      if (failure.empty() && session.updateTrackpadSpeed) {
        auto updating = session.updateTrackpadSpeed();
        co_await updating;
      }
    }
  }
  if (failure.empty()) {
    controls.close(true);
    co_return;
  }
  e->debug("Failed to save trackpad speed: " + failure);
  if (e->toasts != nullptr) e->toasts->show(e->tr("Failed"), 0.0, 0.8, true);
  s->busy = false;
  controls.setState();
}

}  // namespace

void trackpadSpeedDialog(DialogEnvironment& env, QualitySession session) {
  if (session.dialogManager == nullptr) return;
  auto s = std::make_shared<TrackpadState>();
  s->initial = s->value = session.trackpadSpeed ? session.trackpadSpeed() : 100;
  s->current_text = std::to_string(s->value);
  s->field = std::make_shared<TextController>(s->current_text);
  std::weak_ptr<TrackpadState> weak = s;  // the state owns the listener: no strong reference back
  s->subscription = s->field->listen([weak] {
    auto held = weak.lock();
    if (!held) return;
    held->current_text = held->field->text();
    const auto typed = parse_decimal(held->current_text);
    if (typed && *typed >= 10 && *typed <= 1000) held->value = static_cast<int>(*typed);
  });
  DialogEnvironment* e = &env;
  const bool product = env.isProduct();
  runtime::start_detached(session.dialogManager->show<bool>([e, s, session, product](Controls& controls) {
    auto submit = [e, s, session, controls] { runtime::start_detached(submit_trackpad(e, session, s, controls, std::nullopt)); };
    auto close = [controls] { controls.close(); };
    SliderNode slider;
    slider.min = 10;
    slider.max = 1000;
    slider.divisions = 99;
    slider.value = s->value;
    slider.value_text = std::to_string(s->value) + "%";
    slider.on_changed = [s, controls](double v) {
      s->value = std::clamp(static_cast<int>(std::lround(v / 10.0) * 10), 10, 1000);
      s->field->setText(std::to_string(s->value));
      controls.setState();
    };
    FieldNode field;
    field.controller = s->field;
    field.suffix_text = "%";
    field.digits_keyboard = true;
    field.on_key = [e, s, session, controls](int key, bool down) {
      if (key != 0x01000004 && key != 0x01000005) return false;  // Return, keypad Enter
      if (down) runtime::start_detached(submit_trackpad(e, session, s, controls, s->field->text()));
      return true;
    };
    CustomAlertDialog d;
    d.title = text(e->tr("Trackpad speed"));
    d.max_width = product ? 360 : 500;
    if (product) {
      d.content = velmoraTrackpadSpeedContent({column(Nodes{slider, field}, 8)});
      d.actions = velmoraTrackpadSpeedActions(close, e->tr("Cancel"), submit, e->tr("OK"), s->busy);
    } else {
      d.content = column(Nodes{slider, field}, 8);
      d.actions = Nodes{dialogButton(*e, "Cancel", s->busy ? std::function<void()>() : std::function<void()>(close),
                                     "close", true),
                        dialogButton(*e, "OK", s->busy ? std::function<void()>() : std::function<void()>(submit),
                                     "check")};
    }
    if (!s->busy) {
      d.onSubmit = submit;
      d.onCancel = close;
    }
    return d;
  }));
}

}  // namespace velmora::ui::common

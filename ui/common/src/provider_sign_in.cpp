#include "velmora/ui/common/provider_sign_in.hpp"

#include "velmora/base/text_case.hpp"

#include <nlohmann/json.hpp>

#include "velmora/ui/bridge/parlane_impl.hpp"

namespace velmora::ui::common {

using nlohmann::json;

velmora::Result<std::optional<SignInState>, std::string> read_sign_in_state(std::string_view text) {
  if (text.empty()) return std::optional<SignInState>();
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return velmora::err(std::string("not JSON"));
  if (parsed.is_null()) return std::optional<SignInState>();
  if (!parsed.is_object()) return velmora::err(std::string("not a JSON object"));
  SignInState state;
  auto text_of = [&](const char* key, std::string& into) -> bool {
    const auto found = parsed.find(key);
    if (found == parsed.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    into = found->get<std::string>();
    return true;
  };
  if (!text_of("state_msg", state.stateMsg) || !text_of("failed_msg", state.failedMsg)) {
    return velmora::err(std::string("a message is not text"));
  }
  if (const auto url = parsed.find("url"); url != parsed.end() && !url->is_null()) {
    if (!url->is_string()) return velmora::err(std::string("\"url\" is not text"));
    state.url = url->get<std::string>();
  }
  if (const auto launched = parsed.find("url_launched"); launched != parsed.end() && !launched->is_null()) {
    if (!launched->is_boolean()) return velmora::err(std::string("\"url_launched\" is not a boolean"));
    state.urlLaunched = launched->get<bool>();
  }
  if (const auto body = parsed.find("auth_body"); body != parsed.end() && !body->is_null()) {
    if (!body->is_object()) return velmora::err(std::string("\"auth_body\" is not an object"));
    state.authBody = body->dump();
  }
  return std::optional<SignInState>(std::move(state));
}

std::string shown_sign_in_state(const std::string& stateMsg, bool urlCame) {
  return stateMsg == "Requesting account auth" && !urlCame ? std::string("Waiting account auth") : stateMsg;
}

ProviderSignIn::ProviderSignIn(DialogEnvironment& env, SignInHooks hooks) : env_(env), hooks_(std::move(hooks)) {}

bool ProviderSignIn::current(uint64_t attempt) const { return open_ && !ended_ && attempt == last_; }

void ProviderSignIn::start(const std::string& provider) {
  if (!open_) return;
  selected_ = provider;
  ++last_;
  ended_ = false;
  last_opened_url_.clear();
  shown_ = SignInShown{"Waiting account auth", "", ""};
  if (hooks_.show) hooks_.show(shown_);
  starts_.push_back(Start{last_, provider});
  if (!starting_) tasks_.add(run_starts());
}

runtime::Task<void> ProviderSignIn::run_starts() {
  starting_ = true;
  while (!starts_.empty()) {
    const Start next = starts_.front();
    starts_.pop_front();
    co_await cancel_in_core();
    if (!current(next.attempt)) continue;
    bridge::ParlaneImpl* core = env_.core();
    if (core == nullptr) break;
    auto started = co_await core->mainAccountAuth(next.provider);
    if (!current(next.attempt)) continue;
    if (!started) {
      env_.debug("Failed to start account authentication " + started.error().message);
      ended_ = true;
      shown_.failure = started.error().message;
      if (hooks_.show) hooks_.show(shown_);
      continue;
    }
    tasks_.add(poll(next.attempt));
  }
  starting_ = false;
  if (std::exchange(cancel_after_start_, false)) co_await cancel_in_core();
}

runtime::Task<void> ProviderSignIn::poll(uint64_t attempt) {
  polling_ = true;
  while (current(attempt)) {
    bridge::ParlaneImpl* core = env_.core();
    if (core == nullptr) break;
    auto answer = co_await core->mainAccountAuthResult();
    if (!current(attempt)) break;
    if (!answer) {
      env_.debug("Failed to query account authentication " + answer.error().message);
      ended_ = true;
      shown_.failure = answer.error().message;
      if (hooks_.show) hooks_.show(shown_);
      co_await cancel_in_core();
      break;
    }
    auto state = read_sign_in_state(*answer);
    if (!state) {
      env_.debug("Failed to decode account authentication state: " + state.error());
    } else if (*state && apply(**state)) {
      break;
    }
    co_await runtime::sleep_for(*env_.scheduler, kSignInPollInterval);
  }
  polling_ = false;
}

bool ProviderSignIn::apply(const SignInState& state) {
  if (state.authBody) {
    ended_ = true;
    if (hooks_.signedIn) hooks_.signedIn(*state.authBody);
    return true;
  }
  const bool url_came = state.url && !state.url->empty();
  if (url_came) shown_.url = *state.url;
  shown_.state = shown_sign_in_state(state.stateMsg, !shown_.url.empty());
  shown_.failure = state.failedMsg;
  // Only a web page is opened: the core's text could name any scheme the desktop would run.
  const std::string scheme = velmora::ascii_lower(state.url.value_or(std::string()).substr(0, 8));
  const bool web_page = scheme.starts_with("http://") || scheme.starts_with("https://");
  if (url_came && web_page && state.failedMsg.empty() && !state.urlLaunched && *state.url != last_opened_url_) {
    last_opened_url_ = *state.url;
    if (env_.openUrl) env_.openUrl(*state.url);
  }
  if (hooks_.show) hooks_.show(shown_);
  if (!state.failedMsg.empty()) {
    ended_ = true;
    return true;
  }
  return false;
}

void ProviderSignIn::cancel() {
  ended_ = true;
  tasks_.add(cancel_in_core());
}

void ProviderSignIn::close() {
  if (!open_) return;
  open_ = false;
  if (selected_.empty() || selected_ == kOwnAccountProvider) return;
  tasks_.add(close_in_core());
}

runtime::Task<void> ProviderSignIn::close_in_core() {
  co_await cancel_in_core();
  if (starting_) {
    cancel_after_start_ = true;
  } else {
    co_await cancel_in_core();
  }
}

runtime::Task<void> ProviderSignIn::cancel_in_core() {
  bridge::ParlaneImpl* core = env_.core();
  if (core == nullptr) co_return;
  auto cancelled = co_await core->mainAccountAuthCancel();
  if (!cancelled) env_.debug("Failed to cancel account authentication " + cancelled.error().message);
}

}  // namespace velmora::ui::common

#pragma once
// A sign-in through an identity provider, run by the core and followed by the sign-in dialog: attempts run one
// after another, each start first cancels whatever the core still runs, and the dialog reads the core's state of the
// attempt at once and then every second while the attempt is current (the dialog is open, no later attempt was
// started and its provider is still the selected one), never two reads at a time.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/result.hpp"
#include "velmora/ui/common/dialog_environment.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {

// The family's own account, whose sign-in the core does not run through a provider page.
inline constexpr std::string_view kOwnAccountProvider = "parlane";
inline constexpr std::chrono::seconds kSignInPollInterval{1};

// One reading of the core's sign-in state.
struct SignInState {
  std::string stateMsg;
  std::string failedMsg;
  std::optional<std::string> url;
  bool urlLaunched = false;
  std::optional<std::string> authBody;  // the account server's login answer (a JSON object), once signed in
};
// None for the empty text and JSON null (nothing changed); an error for any other text that is not such an object.
velmora::Result<std::optional<SignInState>, std::string> read_sign_in_state(std::string_view text);
// The state text the dialog shows: "Requesting account auth" reads "Waiting account auth" until a page came.
std::string shown_sign_in_state(const std::string& stateMsg, bool urlCame);

struct SignInShown {
  std::string state;    // untranslated: the dialog translates it
  std::string failure;  // empty while the attempt has not failed
  std::string url;      // the provider's page, once the core gave one
  bool operator==(const SignInShown&) const = default;
};

struct SignInHooks {
  std::function<void(const SignInShown&)> show;
  // The login answer of a finished sign-in (JSON text of an object).
  std::function<void(const std::string& authBody)> signedIn;
};

class ProviderSignIn {
 public:
  ProviderSignIn(DialogEnvironment& env, SignInHooks hooks);
  ProviderSignIn(const ProviderSignIn&) = delete;
  ProviderSignIn& operator=(const ProviderSignIn&) = delete;

  // The user pressed a provider's button: a new attempt with that provider, after the earlier starts finished.
  void start(const std::string& provider);
  // The user cancelled the running attempt.
  void cancel();
  // The dialog closes: no attempt is current any more; unless the family's own account is selected, the core's
  // sign-in is cancelled now and again once the pending start has finished.
  void close();

  // The number of the last attempt given (0 before the first start).
  uint64_t attempt() const { return last_; }
  bool polling() const { return polling_; }

 private:
  struct Start {
    uint64_t attempt;
    std::string provider;
  };
  bool current(uint64_t attempt) const;
  runtime::Task<void> run_starts();
  runtime::Task<void> poll(uint64_t attempt);
  runtime::Task<void> cancel_in_core();
  runtime::Task<void> close_in_core();
  // True when the reading ended the attempt.
  bool apply(const SignInState& state);

  DialogEnvironment& env_;
  SignInHooks hooks_;
  uint64_t last_ = 0;
  bool ended_ = false;  // the last attempt ended (signed in, failed or cancelled)
  std::string selected_;
  bool open_ = true;
  bool starting_ = false;
  bool cancel_after_start_ = false;
  bool polling_ = false;
  std::deque<Start> starts_;
  std::string last_opened_url_;
  SignInShown shown_;
  runtime::TaskSet tasks_;
};

}  // namespace velmora::ui::common

#pragma once
// The rules of small shared controls: the type-ahead buffer of lists, the turning refresh button, and the
// single-sign-on provider's branding.

#include <chrono>
#include <vector>
#include <optional>
#include <string>

namespace velmora::ui::common {

enum class ListSearchAction { search, next };

// The type-ahead buffer: more than 1500 ms after the last input a character starts a new search; the character that
// the buffer already holds as its whole text gives next; any other one is appended.
class TimeoutStringBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TimeoutStringBuffer(Clock::time_point created) : last_(created) {}
  ListSearchAction input(const std::string& character, Clock::time_point now);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  Clock::time_point last_;
};

// Type-to-find in a list of names (in listing order): search gives the first name whose lower-case form starts with
// `text`; next looks from the entry after `selected` (from the top when nothing is selected) and wraps round to the
// first match. None: clear the selection (for next from a selection outside the list: leave everything as it is,
// `unchanged` is then set).
struct ListSearchTarget {
  std::optional<std::size_t> index;
  bool unchanged = false;
};
ListSearchTarget list_search_target(const std::vector<std::string>& names, std::optional<std::size_t> selected,
                                    const std::string& text, ListSearchAction action);

// A refresh button's turns: one per tap and one each time a turn ends while its owner is still working.
class RefreshTurns {
 public:
  int turns() const { return turns_; }
  void tap() { ++turns_; }
  void spinning_changed(bool spinning) {
    spinning_ = spinning;
    if (spinning) ++turns_;
  }
  // The 200 ms rotation ended.
  void turn_ended() {
    if (spinning_) ++turns_;
  }

 private:
  int turns_ = 0;
  bool spinning_ = false;
};

struct ProviderBranding {
  std::string displayName, iconKey;
};
// "azure" (any case) is Microsoft, "github" GitHub, "gitlab" GitLab, others capitalised; the key is lower-cased.
ProviderBranding oidcProviderBranding(const std::string& provider);
// "assets/auth-<key>.svg" for the known providers, "assets/auth-default.svg" otherwise.
std::string provider_logo_asset(const std::string& iconKey);

}  // namespace velmora::ui::common

#pragma once
// Where the stand-in core keeps its options: six families of text options, the empty text for "not set", and the
// build's settings that fix options or give built-in values.

#include <map>
#include <string>

#include "velmora/base/result.hpp"

namespace velmora::platform::parlane {

enum class OptionFamily { kMain, kLocal, kUi, kPeer, kPeerUi, kUserDefault };

// The handlers call a store with the core's state mutex held, so one store never sees two calls at once.
class OptionsStore {
 public:
  virtual ~OptionsStore() = default;
  // `peer` is the peer id for the two per-peer families and ignored for the others.
  virtual std::string get(OptionFamily family, const std::string& peer, const std::string& key) const = 0;
  // Storing the empty text removes the option. A write that the build's settings refuse changes nothing the
  // readers see, and is no failure. A main option whose file could not take it fails with the text of the store's
  // failure line (the value still reads back until the process ends, as the store keeps it in memory).
  virtual velmora::Result<void, std::string> set(OptionFamily family, const std::string& peer, const std::string& key,
                                                 const std::string& value) = 0;
  // Every main option, each with the value `get` reads for it.
  virtual std::map<std::string, std::string> main_options() const = 0;

  // The build's value of a built-in key; "" when the build gives none.
  virtual std::string buildin_option(const std::string& key) const = 0;
  // True when the build fixed the option (of any family): writes do not change what it reads.
  virtual bool is_option_fixed(const std::string& key) const = 0;
  // The test backdoor's way to give the build a built-in value, and to fix an option to a value.
  virtual void set_buildin_option(const std::string& key, const std::string& value) = 0;
  virtual void fix_option(const std::string& key, const std::string& value) = 0;
};

}  // namespace velmora::platform::parlane

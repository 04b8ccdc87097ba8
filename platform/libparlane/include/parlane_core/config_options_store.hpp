#pragma once
// The options of the stand-in core in the configuration store that the service uses, so that both processes read
// and write the same files:
//   main options     `service::config::Config` options, in <app>2.toml (override settings, then stored, then
//                    default settings)
//   local options    `service::config::LocalConfig` options, in <app>_local.toml
//   UI options       `service::config::LocalConfig` UI options, the [ui_options] table of <app>_local.toml
//   peer options     the peer's own file, peers/<peer file name>.toml, table [options]  (`PeerConfig`)
//   peer UI options  the same file, table [ui_options]
//   user defaults    <app>_default.toml, table [options] (`UserDefaultConfig`), read as display override settings,
//                    then stored, then display default settings
// The three records of the store are loaded once per process, as the service loads them; the core's own files are
// read afresh at every access. Built-in values are the build's built-in settings; a fixed option is one that an
// override settings map holds (the main, local or display class), which is also what keeps the setters from
// storing it.

#include <map>
#include <string>

#include "parlane_core/options_store.hpp"

namespace velmora::platform::parlane {

class ConfigOptionsStore final : public OptionsStore {
 public:
  std::string get(OptionFamily family, const std::string& peer, const std::string& key) const override;
  velmora::Result<void, std::string> set(OptionFamily family, const std::string& peer, const std::string& key,
                                         const std::string& value) override;
  std::map<std::string, std::string> main_options() const override;
  std::string buildin_option(const std::string& key) const override;
  bool is_option_fixed(const std::string& key) const override;
  void set_buildin_option(const std::string& key, const std::string& value) override;
  void fix_option(const std::string& key, const std::string& value) override;
};

}  // namespace velmora::platform::parlane

// The option families: every option is a text, the empty text when it was never set.

#include "parlane_core/core.hpp"

namespace velmora::platform::parlane {

namespace {

OptionsStore& options() { return *Core::instance().state.options; }

Handler getter(OptionFamily family, const char* peer_arg, const char* key_arg) {
  return [=](Call& call) {
    const std::string peer = peer_arg != nullptr ? call.args.get_text(peer_arg) : std::string();
    return Reply::ok(options().get(family, peer, call.args.get_text(key_arg)));
  };
}

// A write the file could not take is answered as failed, with the store's own text, so that the caller can show it
// rather than a setting that looks kept.
Handler setter(OptionFamily family, const char* peer_arg, const char* key_arg, const char* value_arg) {
  return saving([=](Call& call) {
    const std::string peer = peer_arg != nullptr ? call.args.get_text(peer_arg) : std::string();
    // The store refuses writes of options that the build fixed.
    auto stored = options().set(family, peer, call.args.get_text(key_arg), call.args.get_text(value_arg));
    if (!stored) return Reply::error("NOT_STORED", std::move(stored).error());
    return Reply::ok();
  });
}

}  // namespace

void add_option_handlers(HandlerMap& h) {
  h[Fn::main_get_option] = getter(OptionFamily::kMain, nullptr, "key");
  h[Fn::main_get_option_sync] = getter(OptionFamily::kMain, nullptr, "key");
  h[Fn::main_set_option] = setter(OptionFamily::kMain, nullptr, "key", "value");
  h[Fn::main_get_options] = [](Call&) {
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [key, value] : options().main_options()) map[key] = value;
    return Reply::ok(map.dump());
  };
  h[Fn::main_get_local_option] = getter(OptionFamily::kLocal, nullptr, "key");
  h[Fn::main_set_local_option] = setter(OptionFamily::kLocal, nullptr, "key", "value");
  h[Fn::get_local_ui_option] = getter(OptionFamily::kUi, nullptr, "k");
  h[Fn::set_local_ui_option] = setter(OptionFamily::kUi, nullptr, "k", "v");
  h[Fn::main_get_peer_option] = getter(OptionFamily::kPeer, "id", "key");
  h[Fn::main_get_peer_option_sync] = getter(OptionFamily::kPeer, "id", "key");
  h[Fn::main_set_peer_option] = setter(OptionFamily::kPeer, "id", "key", "value");
  h[Fn::main_get_peer_ui_option_sync] = getter(OptionFamily::kPeerUi, "id", "k");
  h[Fn::main_set_peer_ui_option_sync] = setter(OptionFamily::kPeerUi, "id", "k", "v");
  h[Fn::main_get_user_default_option] = getter(OptionFamily::kUserDefault, nullptr, "key");
  h[Fn::main_set_user_default_option] = setter(OptionFamily::kUserDefault, nullptr, "key", "value");
  h[Fn::main_get_buildin_option] = [](Call& call) {
    return Reply::ok(options().buildin_option(call.args.get_text("key")));
  };
  h[Fn::main_is_option_fixed] = [](Call& call) {
    return Reply::ok(options().is_option_fixed(call.args.get_text("key")));
  };
  h[Fn::option_synced] = [](Call&) { return Reply::ok(true); };
  // The build flags of a standard build.
  for (Fn fn : {Fn::is_custom_client, Fn::is_incoming_only, Fn::is_outgoing_only, Fn::is_disable_settings}) {
    h[fn] = [](Call&) { return Reply::ok(false); };
  }
}

}  // namespace velmora::platform::parlane

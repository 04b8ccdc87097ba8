/*
 * Finds the English text of a translation key and fills the names written in braces. A key in the
 * table gives the table's text, in which only "{Parlane}" is replaced. Any other key is taken as
 * its own text and is returned only if filling its braces changed it, so an empty result means
 * that the key can be shown as it stands. The constant table is the only shared state, so calls
 * may come in any order.
 */
#include "english_texts.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velmora::platform::parlane::detail {
namespace {

// The size is written out and must follow the table: an entry too many does not compile, and one
// too few leaves an empty pair at the end. Keys are matched letter for letter, braces included, so
// "new-version-of-{Parlane}-tip" is looked up in exactly that form.
constexpr std::array<std::pair<std::string_view, std::string_view>, 37> kTexts{{
    {"terminal-admin-login-tip", "Sign in with an administrator account of the remote computer to open its terminal."},
    {"verify_parlane_password_tip", "Type the {Parlane} password of the remote computer."},
    {"id_change_tip", "An ID has 6 to 16 characters: letters, digits, \"-\" and \"_\", and starts with a letter."},
    {"setup_server_tip", "set up your own server for faster connections"},
    {"whitelist_sep", "Separate the entries with commas, semicolons, spaces or new lines."},
    {"enter-2fa-title", "Two-factor authentication"},
    {"new-version-of-{Parlane}-tip", "A new version of {Parlane} is available."},
    {"rel-mouse-exit-{Cmd+G}-tip", "Press Cmd+G to leave relative mouse mode"},
    {"enable-2fa-title", "Enable two-factor authentication"},
    {"allow-remote-toolbar-docking-any-edge", "Let the session toolbar dock on any edge of the window"},
    {"keep-awake-during-outgoing-sessions-label", "Keep this computer awake during outgoing sessions"},
    {"keep-awake-during-incoming-sessions-label", "Keep this computer awake during incoming sessions"},
    {"show_monitors_tip", "Show the monitors in the toolbar"},
    {"swap-left-right-mouse", "Swap the left and right mouse buttons"},
    {"auto_disconnect_option_tip", "Close incoming sessions after a time without input"},
    {"allow-only-conn-window-open-tip", "Accept connections only while a {Parlane} window is open"},
    {"note-at-conn-end-tip", "Ask for a note when a connection ends"},
    {"port-forward-mux-tip", "Carry every forwarded port of a peer over one connection."},
    {"texture_render_tip", "Draw the remote picture as a texture (lighter on the processor)."},
    {"sync-clipboard-between-sessions-tip", "Share the clipboard among the sessions of this computer."},
    {"relay-fallback-delay-tip", "Seconds to wait for a direct WebRTC connection before using the relay."},
    {"websocket_tip", "Connect through WebSocket (only the relay is used then)."},
    {"server-oss-not-support-tip", "Your own servers may not support this."},
    {"allow-insecure-tls-fallback-tip", "Fall back to TLS without certificate checks when a check fails."},
    {"default_proxy_tip", "The proxy address, for example socks5://host:1080 or http://host:8080."},
    {"logout_tip", "Do you want to sign out?"},
    {"cancel-2fa-confirm-tip", "Turn off two-factor authentication?"},
    {"cancel-bot-confirm-tip", "Remove the Telegram bot?"},
    {"enable-bot-tip", "Send the two-factor codes through a Telegram bot."},
    {"enable-trusted-devices-tip", "Trusted devices may skip the second factor."},
    {"enable-2fa-desc", "Add this computer to your authenticator app: scan the QR code or type the key, then enter the code the app shows."},
    {"whitelist_cidr_tip", "An entry is an IP address or a network written with its prefix length, for example 192.168.1.0/24."},
    {"id_input_tip", "Enter an ID, an IP address, or a domain name with its port (domain:port)."},
    {"powered_by_me", "Powered by {Parlane}"},
    {"empty_address_book_tip", "Your address book has no devices yet."},
    {"empty_recent_tip", "No recent sessions yet."},
    {"not_close_tcp_tip", "Keep this window open while you use the tunnel."},
}};

}  // namespace

namespace {

// Every "{Parlane}" filled with the app name; with `any_name`, also a "{Name}" of letters alone filled with that name
// (a key the UI builds around a name, such as "Downloading {Velmora}").
std::string filled(std::string text, std::string_view app_name, bool any_name) {
  std::size_t at = 0;
  while ((at = text.find('{', at)) != std::string::npos) {
    const std::size_t end = text.find('}', at + 1);
    // A brace that is never closed ends the search, and the rest of the text stays as it is.
    if (end == std::string::npos) break;
    const std::string name = text.substr(at + 1, end - at - 1);
    // all_of is true for an empty range, so the separate test for an empty name is what keeps "{}"
    // unchanged. "{Cmd+G}" fails on the plus sign and keeps its braces too.
    const bool letters = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    if (name == "Parlane" || (any_name && letters)) {
      // In "Downloading {Velmora}" with `any_name`, the braces stand at 12 and 20; nine characters
      // are replaced by the seven of the name, and the search goes on at 19.
      const std::string by = name == "Parlane" ? std::string(app_name) : name;
      text.replace(at, end - at + 1, by);
      // Continues behind the inserted text, so that braces within the app name are not filled
      // again, which could go on without end.
      at += by.size();
    } else {
      at = end + 1;
    }
  }
  return text;
}

}  // namespace

// The table is searched first, with the key unfilled, so a key with braces that has an entry gets
// that entry's text and not its own filled form.
std::optional<std::string> english_text(std::string_view key, std::string_view app_name) {
  for (const auto& [name, text] : kTexts) {
    if (name == key) return filled(std::string(text), app_name, /*any_name=*/false);
  }
  // A key that is its own English text still shows no braces.
  if (key.find('{') != std::string_view::npos) {
    std::string out = filled(std::string(key), app_name, /*any_name=*/true);
    // A key whose braces hold something other than a name, such as "{Cmd+G}", comes back unchanged
    // and counts as having no separate text.
    if (out != key) return out;
  }
  return std::nullopt;
}

}  // namespace velmora::platform::parlane::detail

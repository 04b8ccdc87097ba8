#include "velmora/ui/common/msgbox.hpp"

#include "velmora/base/text_case.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/ui/bridge/parlane_impl.hpp"
#include "velmora/ui/common/validation_rules.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common {

namespace {

bool has(std::string_view type, std::string_view token) { return type.find(token) != std::string_view::npos; }

std::vector<std::string> split_all(const std::string& text, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string::npos) break;
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(text.substr(start));
  return out;
}

// The byte length of the character at `i` when the link pattern's "[^\s]" takes it, else 0. Bytes that are no
// UTF-8 are taken as they come: they are no white space.
std::size_t link_char_length(std::string_view text, std::size_t i) {
  const Utf8Step step = next_utf8(text, i);
  if (step.ok) return is_js_space(step.code_point) ? 0 : step.length;
  return step.length == 0 ? text.size() - i : step.length;
}

}  // namespace

MsgBoxTokens msgbox_tokens(std::string_view type) {
  MsgBoxTokens t;
  t.insecure = has(type, "insecure-connection");
  t.ok = !(type == "connecting" || type == "success" || has(type, "nook"));
  t.cancel = !(has(type, "error") || has(type, "nocancel") || type == "restarting");
  t.close = has(type, "hasclose");
  t.custom = has(type, "custom");
  t.error = has(type, "error") || type == "re-input-password";
  t.success = has(type, "success");
  t.info = has(type, "info");
  return t;
}

std::string msgbox_symbol(std::string_view type, std::string_view title) {
  if (msgbox_tokens(type).error) return "warning";
  if (has(velmora::ascii_lower(title), "privacy")) return "shield";
  if (has(type, "password")) return "lock";
  if (has(type, "wait")) return "hourglass";
  return "info";
}

std::string msgboxIcon(std::string_view type) {
  // Each later rule overrides an earlier one.
  std::string icon;
  if (has(type, "error") || type == "re-input-password") icon = "close";
  if (type == "wait-uac" || type == "wait-remote-accept-nook") {
    icon = "hourglass";
  } else if (has(type, "success")) {
    icon = "checkCircle";
  }
  if (type == "on-uac" || type == "on-foreground-elevated") icon = "shield";
  if (has(type, "info")) icon = "info";
  return icon;
}

Argb msgbox_icon_color(std::string_view type) {
  if (type == "input-password" || type == "custom-os-password") return 0xFFAD448E;
  if (has(type, "success")) return 0xFF32BEA6;
  if (has(type, "error") || type == "re-input-password") return 0xFFE04F5F;
  return 0xFF2C8CFF;
}

std::string msgbox_translate_text(const std::string& text, const std::function<std::string(const std::string&)>& tr) {
  const std::size_t colon = text.find(": ");
  if (text.starts_with("Failed") && colon != std::string::npos && colon > 0) {
    std::string out;
    bool first = true;
    for (const std::string& piece : split_all(text, ": ")) {
      if (!first) out += ": ";
      out += tr(piece);
      first = false;
    }
    return out;
  }
  const std::vector<std::string> words = split_all(text, " ");
  if (words.size() >= 2 && words[0].ends_with("_tip")) {
    return tr(words[0]) + " " + tr(text.substr(words[0].size() + 1));
  }
  return tr(text);
}

Node msgboxContent(const DialogEnvironment& env, const std::string& type, const std::string& title,
                   const std::string& text) {
  const std::string body = msgbox_translate_text(text, env.translate);
  const MsgBoxTokens tokens = msgbox_tokens(type);
  MessageNode m;
  m.type = type;
  m.title = env.tr(title);
  m.body = body;
  m.product = env.isProduct();
  m.error = tokens.error;
  m.success = tokens.success;
  m.symbol = m.product ? msgbox_symbol(type, title) : msgboxIcon(type);
  return m;
}

std::vector<TextRun> split_links(std::string_view text) {
  std::vector<TextRun> runs;
  std::size_t plain_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool https = text.substr(i).starts_with("https://");
    const bool http = !https && text.substr(i).starts_with("http://");
    const std::size_t scheme = https ? 8 : http ? 7 : 0;
    // (https?://[^\s]+): at least one character after the scheme.
    if (scheme == 0 || i + scheme >= text.size() || link_char_length(text, i + scheme) == 0) {
      ++i;
      continue;
    }
    std::size_t end = i + scheme;
    while (end < text.size()) {
      const std::size_t length = link_char_length(text, end);
      if (length == 0) break;
      end += length;
    }
    if (i > plain_start) runs.push_back(TextRun{std::string(text.substr(plain_start, i - plain_start)), false, {}});
    std::string shown(text.substr(i, end - i));
    std::string url = shown;
    while (!url.empty() && std::string_view(".,;!?").find(url.back()) != std::string_view::npos) url.pop_back();
    runs.push_back(TextRun{std::move(shown), true, std::move(url)});
    i = plain_start = end;
  }
  if (plain_start < text.size()) runs.push_back(TextRun{std::string(text.substr(plain_start)), false, {}});
  return runs;
}

Node createDialogContent(const std::string& text) {
  TextNode node;
  node.text = text;
  node.size = 15;
  node.selectable = true;
  node.links = true;
  return node;
}

Node dialogButton(const DialogEnvironment& env, const std::string& text, std::function<void()> onPressed,
                  std::string symbol, bool isOutline) {
  ButtonNode button;
  button.label = env.tr(text);
  button.symbol = std::move(symbol);
  button.outline = isOutline;
  button.on_pressed = std::move(onPressed);
  return button;
}

CountDownButton::CountDownButton(runtime::Scheduler& scheduler, std::string text, std::function<void()> onPressed,
                                 int submitTimeout, bool submitOnTimeout, std::function<void()> redraw)
    : scheduler_(scheduler),
      text_(std::move(text)),
      on_pressed_(std::move(onPressed)),
      remaining_(submitTimeout),
      submit_on_timeout_(submitOnTimeout),
      redraw_(std::move(redraw)) {}

CountDownButton::~CountDownButton() {
  *alive_ = false;
  timer_.cancel();
}

void CountDownButton::start() {
  if (started_) return;
  started_ = true;
  timer_ = scheduler_.post_after(std::chrono::seconds(1), [this, alive = alive_] {
    if (*alive) tick();
  });
}

void CountDownButton::tick() {
  if (remaining_ > 0) {
    --remaining_;
    timer_ = scheduler_.post_after(std::chrono::seconds(1), [this, alive = alive_] {
      if (*alive) tick();
    });
    if (redraw_) redraw_();
    return;
  }
  // The first tick at 0 ends the countdown.
  if (submit_on_timeout_ && on_pressed_) on_pressed_();
}

Node CountDownButton::node(const DialogEnvironment& env, bool enabled) const {
  ButtonNode button;
  button.label = env.tr(text_) + " (" + std::to_string(remaining_) + "s)";
  button.outline = true;
  if (enabled) button.on_pressed = on_pressed_;
  return button;
}

velmora::Result<void, std::string> closeConnection(DialogEnvironment& env, std::optional<std::string> id) {
  if (!env.closeTab) return velmora::err(std::string("the window has no tab controller"));
  return env.closeTab(std::move(id));
}

namespace {

struct MsgBoxState {
  std::unique_ptr<CountDownButton> ok_countdown;
  std::unique_ptr<CountDownButton> reconnect_countdown;
  bool reconnect_enabled = true;
};

runtime::Task<void> disconnect_insecure(DialogEnvironment* env, OverlayDialogManager* manager, std::string sessionId) {
  if (bridge::ParlaneImpl* core = env->core()) {
    std::weak_ptr<bool> alive = manager->aliveToken();
    auto set = core->sessionSetCommon(bridge::SessionId(sessionId), "continue-insecure-connection", "N");
    auto done = co_await std::move(set);
    if (!done) env->debug("sessionSetCommon continue-insecure-connection failed: " + done.error().message);
    // The session's dialogs went with its tab while the core answered: nothing is left to close, and closing the
    // selected tab now would close another connection.
    if (alive.expired()) co_return;
  }
  manager->dismissAll();
  (void)closeConnection(*env);
}

}  // namespace

void msgBox(DialogEnvironment& env, const std::string& sessionId, const std::string& type, const std::string& title,
            const std::string& text, const std::string& link, OverlayDialogManager& dialogManager,
            MsgBoxOptions options) {
  dialogManager.dismissAll();
  const MsgBoxTokens tokens = msgbox_tokens(type);
  const std::string tag = sessionId + "-" + type + "-" + title + "-" + text + "-" + link;
  DialogEnvironment* e = &env;
  OverlayDialogManager* manager = &dialogManager;

  if (tokens.insecure) {
    runtime::start_detached(dialogManager.show<bool>(
        [e, manager, sessionId, type, title, text](DialogControls<bool>&) {
          auto disconnect = [e, manager, sessionId] { runtime::start_detached(disconnect_insecure(e, manager, sessionId)); };
          auto go_on = [e, manager, sessionId] {
            if (bridge::ParlaneImpl* core = e->core()) {
              runtime::start_detached(core->sessionSetCommon(bridge::SessionId(sessionId), "continue-insecure-connection", "Y"));
            }
            manager->dismissAll();
          };
          CustomAlertDialog d;
          d.content = msgboxContent(*e, type, title, text);
          d.actions = Nodes{dialogButton(*e, "Continue", go_on, {}, true), dialogButton(*e, "Disconnect", disconnect)};
          d.max_width = 500;
          d.onSubmit = disconnect;
          d.onCancel = disconnect;
          return d;
        },
        {.tag = tag}));
    return;
  }

  auto state = std::make_shared<MsgBoxState>();
  auto cancel = [manager] { manager->dismissAll(); };
  auto submit = [e, manager, type, onSubmit = options.onSubmit] {
    manager->dismissAll();
    if (onSubmit) {
      onSubmit();
    } else if (!msgbox_tokens(type).custom && !e->isPortForwardWindow()) {
      auto closed = closeConnection(*e);
      if (!closed) e->debug("closeConnection failed: " + closed.error());
    }
  };
  const bool with_reconnect = options.reconnect && title == "Connection Error" && options.reconnectTimeout;

  runtime::start_detached(dialogManager.show<bool>(
      [e, state, tokens, type, title, text, link, sessionId, manager, cancel, submit, options,
       with_reconnect](DialogControls<bool>& controls) {
        if (tokens.ok && options.submitTimeout && !state->ok_countdown) {
          state->ok_countdown = std::make_unique<CountDownButton>(*e->scheduler, "OK", submit, *options.submitTimeout,
                                                                  true, [controls] { controls.setState(); });
          state->ok_countdown->start();
        }
        if (with_reconnect && !state->reconnect_countdown) {
          state->reconnect_countdown = std::make_unique<CountDownButton>(
              *e->scheduler, "Reconnect",
              // The state owns this button: a strong reference back would keep both alive after the box closed.
              [weak_state = std::weak_ptr<MsgBoxState>(state), manager, sessionId, reconnect = options.reconnect,
               controls] {
                const std::shared_ptr<MsgBoxState> box = weak_state.lock();
                if (!box || !box->reconnect_enabled) return;
                box->reconnect_enabled = false;  // stays disabled for the life of the box
                controls.setState();
                reconnect(*manager, sessionId, false);
              },
              *options.reconnectTimeout, false, [controls] { controls.setState(); });
          state->reconnect_countdown->start();
        }
        // Left to right: JumpLink, Reconnect, Close, Cancel, OK.
        Nodes buttons;
        if (!link.empty()) {
          buttons.push_back(dialogButton(*e, "JumpLink", [e, link] {
            if (link.starts_with("http") && e->openUrl) e->openUrl(link);
          }));
        }
        if (with_reconnect) buttons.push_back(state->reconnect_countdown->node(*e, state->reconnect_enabled));
        if (tokens.close) buttons.push_back(dialogButton(*e, "Close", cancel));
        if (tokens.cancel) buttons.push_back(dialogButton(*e, "Cancel", cancel, {}, true));
        if (tokens.ok) {
          buttons.push_back(state->ok_countdown ? state->ok_countdown->node(*e) : dialogButton(*e, "OK", submit));
        }
        CustomAlertDialog d;
        d.content = msgboxContent(*e, type, title, text);
        d.actions = std::move(buttons);
        d.max_width = 500;
        if (tokens.ok) d.onSubmit = submit;
        if (tokens.cancel) d.onCancel = cancel;
        return d;
      },
      {.tag = tag}));
}

void msgBoxCommon(DialogEnvironment& env, OverlayDialogManager& dialogManager, const std::string& title,
                  Node content, std::function<Nodes(std::function<void()> close)> buttons) {
  DialogEnvironment* e = &env;
  runtime::start_detached(dialogManager.show<bool>(
      [e, title, content = std::move(content), buttons = std::move(buttons)](DialogControls<bool>& controls) {
        auto close = [controls] { controls.close(); };
        CustomAlertDialog d;
        TextNode t;
        t.text = e->tr(title);
        t.size = 21;
        d.title = Node(t);
        d.content = content;
        d.actions = buttons(close);
        d.max_width = 500;
        d.onCancel = close;
        return d;
      }));
}

}  // namespace velmora::ui::common

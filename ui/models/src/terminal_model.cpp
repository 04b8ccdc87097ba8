#include "velmora/ui/models/terminal_model.hpp"

#include <algorithm>

#include <span>

#include "velmora/base/base64.hpp"
#include "velmora/base/decimal.hpp"
#include "velmora/base/text_case.hpp"
#include "velmora/ui/runtime/timeout.hpp"

namespace velmora::ui::models {

namespace {

const char* const kReplayMessage = "Reconnected to existing terminal with pending output";

bool truth_of(const Json& event, const char* key) {
  auto found = event.find(key);
  if (found == event.end()) return false;
  if (found->is_boolean()) return found->get<bool>();
  return found->is_string() && velmora::equal_ignoring_ascii_case(found->get<std::string>(), "true");
}

std::string text_of(const Json& event, const char* key) {
  auto found = event.find(key);
  if (found == event.end() || found->is_null()) return {};
  return found->is_string() ? found->get<std::string>() : found->dump();
}

std::optional<int32_t> int32_of(const Json& value) {
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(n);
  }
  if (!value.is_string()) return std::nullopt;
  return velmora::parse_decimal<int32_t>(value.get_ref<const std::string&>());
}

}  // namespace

std::optional<int32_t> getTerminalIdFromEvt(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  auto found = event.find("terminal_id");
  if (found == event.end()) return std::nullopt;
  return int32_of(*found);
}

std::string pasteInput(std::string_view text, bool bracketedPaste) {
  if (!bracketedPaste) return std::string(text);
  static constexpr std::string_view kStart = "\x1b[200~";
  static constexpr std::string_view kEnd = "\x1b[201~";
  std::string out(kStart);
  // A marker can only end at the character just added, so checking the tail after each one also takes out the
  // markers that taking out another one forms ("\x1b[20" + marker + "1~").
  for (char c : text) {
    out.push_back(c);
    if (out.size() >= kStart.size() + kEnd.size() && std::string_view(out).ends_with(kEnd)) {
      out.resize(out.size() - kEnd.size());
    }
  }
  out += kEnd;
  return out;
}

std::optional<std::string> decodeTerminalData(const Json& data) {
  if (data.is_string()) {
    auto bytes = velmora::base64_decode(data.get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  if (!data.is_array()) return std::nullopt;
  std::string out;
  out.reserve(data.size());
  for (const Json& item : data) {
    if (!item.is_number_integer()) return std::nullopt;
    const int64_t byte = item.get<int64_t>();
    if (byte < 0 || byte > 255) return std::nullopt;
    out.push_back(static_cast<char>(static_cast<uint8_t>(byte)));
  }
  return out;
}

std::shared_ptr<TerminalModel> TerminalModel::create(FFI& session, int32_t terminalId) {
  auto model = std::make_shared<TerminalModel>(session.context(), session.weak_from_this(), terminalId);
  session.registerTerminalModel(terminalId, model);
  return model;
}

TerminalModel::TerminalModel(SessionContext& context, std::weak_ptr<FFI> session, int32_t terminalId)
    : context_(context), session_(std::move(session)), terminal_id_(terminalId) {}

void TerminalModel::write(std::string_view bytes) {
  if (hooks.write && !disposed_) hooks.write(bytes);
}

void TerminalModel::setViewSize(uint32_t rows, uint32_t cols, int pixelWidth, int pixelHeight) {
  rows_ = rows;
  cols_ = cols;
  pixel_width_ = pixelWidth;
  pixel_height_ = pixelHeight;
  if (state_.get() != TerminalState::open || rows < 1 || cols < 1 || pixelWidth < 1 || pixelHeight < 1) return;
  auto session = session_.lock();
  bridge::ParlaneImpl* core = context_.core();
  if (!session || core == nullptr) return;
  runtime::start_detached(core->sessionResizeTerminal(session->sessionId(), terminal_id_, rows, cols));
}

void TerminalModel::openTerminal() {
  // The model logs its own failures; the session only starts the open. A terminal that was open is opened again
  // (the peer's information comes again after a reconnection): the core attaches it to the new connection.
  context_.run(openTerminal(state_.get() == TerminalState::open));
}

runtime::Task<void> TerminalModel::openTerminal(bool force) {
  if (disposed_ || (!force && state_.get() != TerminalState::closed)) co_return;
  auto session = session_.lock();
  bridge::ParlaneImpl* core = context_.core();
  if (!session || core == nullptr) co_return;
  const std::weak_ptr<TerminalModel> alive = weak_from_this();
  const uint64_t attempt = ++open_attempt_;
  if (state_.get() != TerminalState::open) state_.set(TerminalState::opening);
  exit_code_.reset();
  const uint32_t rows = rows_ < 1 ? kDefaultRows : rows_;
  const uint32_t cols = cols_ < 1 ? kDefaultCols : cols_;
  opened_rows_ = rows;
  opened_cols_ = cols;
  log("opening with " + std::to_string(rows) + " rows and " + std::to_string(cols) + " columns");
  runtime::Scheduler& scheduler = context_.scheduler;
  std::optional<bridge::CoreResult<void>> answered =
      co_await runtime::with_timeout(scheduler, core->sessionOpenTerminal(session->sessionId(), terminal_id_, rows, cols),
                                     kOpenTimeout);
  if (alive.expired() || disposed_ || attempt != open_attempt_) co_return;
  if (!answered) {
    if (state_.get() == TerminalState::opening) {
      state_.set(TerminalState::closed);
      write("Failed to open terminal: Connection timeout\r\n");
    }
    co_return;
  }
  if (!*answered) {
    log("open failed: " + answered->error().message);
    if (state_.get() == TerminalState::opening) {
      state_.set(TerminalState::closed);
      write("Failed to open terminal: " + answered->error().message + "\r\n");
    }
  }
}

void TerminalModel::sendInput(std::string data) {
  if (disposed_ || data.empty()) return;
  // While the terminal is not open the input waits here; a paste without end must not hold the memory.
  if (state_.get() != TerminalState::open && input_bytes_ + data.size() > kMaxHeldInput) {
    log("input dropped: " + std::to_string(data.size()) + " bytes beyond the " + std::to_string(kMaxHeldInput) +
        " held until the terminal opens");
    return;
  }
  input_bytes_ += data.size();
  input_.push_back(std::move(data));
  if (state_.get() == TerminalState::open && !pumping_) context_.run(pumpInput());
}

TerminalClipboardWritePermission TerminalModel::clipboardWritePermission() const {
  auto session = session_.lock();
  bool permitted = true;
  if (session) {
    auto& permissions = session->ffiModel().permissions();
    auto found = permissions.find("clipboard");
    permitted = found == permissions.end() || found->second;
  }
  // An option that cannot be read counts as refused: the remote side must not gain a write by a failed read.
  bridge::ParlaneImpl* core = context_.core();
  if (core == nullptr) return TerminalClipboardWritePermission::denied;
  auto option = core->mainGetLocalOption(std::string(kTerminalClipboardOption));
  if (!option) return TerminalClipboardWritePermission::denied;
  return terminalClipboardWritePermission(*option, static_cast<bool>(hooks.clipboardWriteBlocked), permitted);
}

void TerminalModel::handlePrivateOsc(std::string_view code, const std::vector<std::string>& arguments) {
  if (disposed_) return;
  TerminalClipboardRules rules{{
      .permission = [this] { return clipboardWritePermission(); },
      .writeClipboard = hooks.writeClipboard,
      .onBlocked = hooks.clipboardWriteBlocked,
      .onSucceeded = hooks.clipboardWriteSucceeded,
      .log = [this](const std::string& line) { context_.debug(line); },
  }};
  rules.handlePrivateOsc(code, arguments);
}

void TerminalModel::sendViewReply(std::string data) {
  if (writing_replay_) return;
  sendInput(std::move(data));
}

runtime::Task<void> TerminalModel::pumpInput() {
  if (pumping_) co_return;
  auto session = session_.lock();
  bridge::ParlaneImpl* core = context_.core();
  if (!session || core == nullptr) co_return;
  const bridge::SessionId sessionId = session->sessionId();
  session.reset();
  const std::weak_ptr<TerminalModel> alive = weak_from_this();
  pumping_ = true;
  while (!input_.empty() && state_.get() == TerminalState::open && !disposed_) {
    std::string piece = std::move(input_.front());
    input_.pop_front();
    input_bytes_ -= piece.size();
    bridge::CoreResult<void> sent = co_await core->sessionSendTerminalInput(sessionId, terminal_id_, piece);
    if (alive.expired()) co_return;
    // A piece the core refused is lost; the ones after it still go, in their order.
    if (!sent) log("input not sent: " + sent.error().message);
  }
  pumping_ = false;
}

runtime::Task<void> TerminalModel::closeTerminal() {
  if (state_.get() == TerminalState::closed) co_return;
  auto session = session_.lock();
  bridge::ParlaneImpl* core = context_.core();
  const std::weak_ptr<TerminalModel> alive = weak_from_this();
  ++open_attempt_;  // an open still under way no longer counts
  state_.set(TerminalState::closed);
  input_.clear();
  input_bytes_ = 0;
  if (!session || core == nullptr) co_return;
  runtime::Scheduler& scheduler = context_.scheduler;
  std::optional<bridge::CoreResult<void>> answered =
      co_await runtime::with_timeout(scheduler, core->sessionCloseTerminal(session->sessionId(), terminal_id_), kCloseTimeout);
  if (alive.expired()) co_return;
  if (!answered) {
    log("close timed out");
  } else if (!*answered) {
    log("close failed: " + answered->error().message);
  }
}

void TerminalModel::dispose() {
  disposed_ = true;
  ++open_attempt_;
  input_.clear();
  input_bytes_ = 0;
  hooks = {};
  state_.set(TerminalState::closed);
}

void TerminalModel::handleTerminalResponse(const Json& event) {
  if (disposed_ || getTerminalIdFromEvt(event) != terminal_id_) return;
  const std::string type = text_of(event, "type");
  if (type == "opened") {
    onOpened(event);
  } else if (type == "data") {
    onData(event);
  } else if (type == "closed") {
    auto code = event.find("exit_code");
    if (code != event.end()) {
      if (auto n = int32_of(*code)) exit_code_ = *n;
    }
    log("closed with exit code " + (exit_code_ ? std::to_string(*exit_code_) : std::string("unknown")));
    // The user sees why the terminal stopped; a code the event did not carry reads as 0.
    write("\r\nTerminal closed with exit code: " + std::to_string(exit_code_.value_or(0)) + "\r\n");
    ++open_attempt_;
    input_.clear();
    input_bytes_ = 0;
    state_.set(TerminalState::closed);
  } else if (type == "error") {
    last_error_ = text_of(event, "message");
    log("error: " + *last_error_);
    write("\r\nTerminal error: " + (last_error_->empty() ? std::string("Unknown error") : *last_error_) + "\r\n");
  }
}

void TerminalModel::onOpened(const Json& event) {
  const std::string message = text_of(event, "message");
  if (!truth_of(event, "success")) {
    log("open refused: " + message);
    ++open_attempt_;
    state_.set(TerminalState::closed);
    write("Failed to open terminal: " + message + "\r\n");
    return;
  }
  ++open_attempt_;  // answered: a timeout of the call no longer applies
  state_.set(TerminalState::open);
  next_data_replayed_ = truth_of(event, "replay_terminal_output") || message == kReplayMessage;
  auto persistent = event.find("persistent_sessions");
  if (persistent != event.end() && persistent->is_array() && hooks.openPersistentSessions) {
    std::vector<int32_t> ids;
    auto session = session_.lock();
    for (const Json& item : *persistent) {
      auto id = int32_of(item);
      if (!id) continue;
      // The terminals of the connection that have a tab already (this one among them) are not restored.
      const bool shown = *id == terminal_id_ || (session && session->terminalModel(*id) != nullptr);
      if (shown || std::find(ids.begin(), ids.end(), *id) != ids.end()) continue;
      // One answer opens at most so many tabs: the list comes from the peer.
      if (ids.size() == kMaxRestoredTabs) {
        log("persistent sessions beyond " + std::to_string(kMaxRestoredTabs) + " not restored");
        break;
      }
      ids.push_back(*id);
    }
    if (!ids.empty()) hooks.openPersistentSessions(ids);
  }
  // The view may have changed its size while the terminal was opening.
  if (rows_ != opened_rows_ || cols_ != opened_cols_) setViewSize(rows_, cols_, pixel_width_, pixel_height_);
  if (!input_.empty() && !pumping_) context_.run(pumpInput());
}

void TerminalModel::onData(const Json& event) {
  auto data = event.find("data");
  std::optional<std::string> bytes = data == event.end() ? std::nullopt : decodeTerminalData(*data);
  if (!bytes) {
    log("output that decodes neither as Base64 nor as bytes was dropped");
    return;
  }
  const bool replayed = std::exchange(next_data_replayed_, false);
  writing_replay_ = replayed;
  write(*bytes);
  writing_replay_ = false;
}

}  // namespace velmora::ui::models

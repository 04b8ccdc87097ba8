#include "velmora/ui/models/display_operation.hpp"

#include "velmora/ui/runtime/timeout.hpp"

namespace velmora::ui::models {

namespace {

// The reply's "error" as the menu shows it; the fixed text when the reply gives none.
std::string reply_error(const Json& reply) {
  auto error = reply.find("error");
  if (error == reply.end() || error->is_null()) return kDisplayRequestUnfinished;
  return error->is_string() ? error->get<std::string>() : error->dump();
}

bool is_true(const Json& reply, const char* key) {
  auto value = reply.find(key);
  return value != reply.end() && value->is_boolean() && value->get<bool>();
}

}  // namespace

VelmoraDisplayOperation::VelmoraDisplayOperation(runtime::Scheduler& scheduler) : scheduler_(scheduler) {}

VelmoraDisplayOperation::~VelmoraDisplayOperation() = default;

runtime::Subscription VelmoraDisplayOperation::listen(std::function<void()> listener) {
  return changes_.listen([listener = std::move(listener)](const uint64_t&) { listener(); });
}

void VelmoraDisplayOperation::notify() {
  changes_.update([](uint64_t& n) { ++n; });
}

void VelmoraDisplayOperation::clearError() {
  if (!error_) return;
  error_.reset();
  notify();
}

runtime::Task<void> VelmoraDisplayOperation::run(OnSuccess onSuccess, Json request, Sender sender) {
  if (pending_id_) co_return;
  auto id_field = request.find("request_id");
  const std::string id = id_field != request.end() && id_field->is_string() ? id_field->get<std::string>() : std::string();
  reply_slot_.emplace(scheduler_);
  runtime::Task<Json> reply_task = reply_slot_->task();
  pending_id_ = id;
  sender_ = sender;
  error_.reset();
  notify();

  const std::weak_ptr<bool> alive = alive_;
  auto still_mine = [&] { return !alive.expired() && pending_id_ == id; };
  std::optional<std::string> outcome;
  velmora::Result<void, std::string> sent = co_await sender(request);
  if (alive.expired()) co_return;
  if (!sent) {
    outcome = kDisplayRequestFailed;
  } else {
    std::optional<Json> reply = co_await runtime::with_timeout(scheduler_, std::move(reply_task), kDisplayReplyTimeout);
    if (alive.expired()) co_return;
    if (!reply) {
      if (still_mine()) outcome = kDisplayReplyTimedOut;
    } else {
      if (pending_id_ != id) co_return;  // cancelled while waiting: everything was cleared already
      sender_ = nullptr;                 // answered: no cancel goes out for this request
      if (is_true(*reply, "success")) {
        auto done = co_await onSuccess(*reply);
        if (alive.expired()) co_return;
        outcome = done ? *done : std::optional<std::string>(kDisplayRequestFailed);
      } else {
        outcome = reply_error(*reply);
      }
    }
  }
  if (!still_mine()) co_return;
  error_ = outcome;
  cancelWire();
  pending_id_.reset();
  reply_slot_.reset();
  notify();
}

void VelmoraDisplayOperation::receive(const Json& reply) {
  if (!pending_id_ || !reply_slot_ || !reply.is_object()) return;
  auto id = reply.find("request_id");
  if (id == reply.end() || !id->is_string() || id->get<std::string>() != *pending_id_) return;
  if (!reply_slot_->is_completed()) reply_slot_->complete(reply);
}

void VelmoraDisplayOperation::cancelWire() {
  Sender sender = std::exchange(sender_, nullptr);
  if (!sender || !pending_id_) return;
  // A failure of the withdrawal changes nothing here: the request is abandoned either way.
  runtime::start_detached(sender(Json{{"action", "cancel"}, {"request_id", *pending_id_}}));
}

void VelmoraDisplayOperation::cancel() {
  cancelWire();
  pending_id_.reset();
  error_.reset();
  if (reply_slot_ && !reply_slot_->is_completed()) reply_slot_->complete(Json::object());
  reply_slot_.reset();
  notify();
}

}  // namespace velmora::ui::models

#include "parlane_core/dispatch.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "parlane_core/core.hpp"
#include "parlane_core/counters.hpp"
#include "parlane_core/poster.hpp"

#define PARLANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace velmora::platform::parlane {

namespace {

constexpr const char* kNotProvided = "NOT_PROVIDED";
constexpr const char* kCoreFailed = "CORE_FAILED";

// Live synchronous returns, so that a double or foreign free is caught and counted instead of corrupting memory.
std::mutex& sync_returns_mutex() {
  static std::mutex instance;
  return instance;
}
std::set<WireCObject*>& live_sync_returns() {
  static std::set<WireCObject*> instance;
  return instance;
}

WireSyncReturn make_sync_return(const CoreValue& message) {
  CObjectTree tree(message);
  WireCObject* root = tree.release();
  {
    std::lock_guard lock(sync_returns_mutex());
    live_sync_returns().insert(root);
  }
  counters().live_sync_returns.fetch_add(1);
  return root;
}

std::optional<Script> take_script(CoreState& state, std::string_view fn) {
  auto found = state.scripts.find(std::string(fn));
  if (found == state.scripts.end() || found->second.empty()) return std::nullopt;
  Script script = found->second.front();
  if (found->second.front().remaining > 0 && --found->second.front().remaining == 0) found->second.pop_front();
  return script;
}

Reply answer(const CallArgs& args, int64_t port) {
  const auto& table = handlers();
  auto handler = table.find(args.fn());
  if (handler == table.end()) return Reply::error(kNotProvided, not_provided_message(args.name()));
  Call call{args, port};
  // Nothing may leave the core's C functions as an exception: it would end the app. A handler that fails this way
  // (a text that is no UTF-8 reaching a JSON answer) answers its failure instead.
  try {
    return handler->second.answer(call);
  } catch (const std::exception& failure) {
    return Reply::error(kCoreFailed, "wire_" + std::string(args.name()) + " failed: " + failure.what());
  }
}

void post_reply(const Reply& reply, int64_t port) {
  switch (reply.kind) {
    case Reply::Kind::kValue:
      poster().post(port, reply_success(reply.value));
      break;
    case Reply::Kind::kError:
      poster().post(port, reply_error(reply.code, reply.message, reply.details));
      break;
    case Reply::Kind::kNone:
      break;
  }
}

void post_script(const Script& script, int64_t port, bool stream) {
  switch (script.kind) {
    case Script::Kind::kValue:
      poster().post(port, reply_success(script.value));
      if (stream) poster().post(port, reply_end());
      break;
    case Script::Kind::kItems:
      for (const auto& item : script.items) poster().post(port, reply_success(item));
      if (script.end) poster().post(port, reply_end());
      break;
    case Script::Kind::kError:
      poster().post(port, reply_error(script.code, script.message, script.details));
      break;
    case Script::Kind::kRaw:
      if (const auto* list = std::get_if<CoreList>(&script.value.v); stream && list != nullptr) {
        for (const auto& message : *list) poster().post(port, message);
      } else {
        poster().post(port, script.value);
      }
      break;
    case Script::Kind::kNever:
      break;
  }
}

void answer_with_port(const CallArgs& args, int64_t port, bool stream) {
  Core& core = Core::instance();
  std::lock_guard lock(core.state_mutex);
  core.log_call(args.name(), args.to_json());
  if (auto script = take_script(core.state, args.name())) {
    post_script(*script, port, stream);
    return;
  }
  post_reply(answer(args, port), port);
}

bool saves(Fn fn) {
  const auto& table = handlers();
  auto handler = table.find(fn);
  return handler != table.end() && handler->second.saves;
}

// A call that saves is answered on the core's ordered lane, and so is every asynchronous call after it until the
// lane is idle again: the answers keep the order of the calls, and each call finds what the calls before it stored.
void dispatch_with_port(CallArgs args, int64_t port, bool stream) {
  Core& core = Core::instance();
  if (core.workers.ordered_pending() || saves(args.fn())) {
    std::function<void()> job = [args = std::move(args), port, stream] { answer_with_port(args, port, stream); };
    // Refused only while the core shuts down: then the call is answered here, as before.
    if (!core.workers.post_ordered(std::move(job))) job();
    return;
  }
  answer_with_port(args, port, stream);
}

}  // namespace

void wait_for_saves() { Core::instance().workers.wait_ordered_idle(std::nullopt); }

std::string not_provided_message(std::string_view fn) {
  return "wire_" + std::string(fn) + " is not provided by the stand-in core";
}

void dispatch_async(CallArgs args, int64_t port) { dispatch_with_port(std::move(args), port, false); }

void dispatch_stream(CallArgs args, int64_t port) { dispatch_with_port(std::move(args), port, true); }

WireSyncReturn dispatch_sync(CallArgs args) {
  Core& core = Core::instance();
  // What the asynchronous calls before this one store is what it reads.
  wait_for_saves();
  std::lock_guard lock(core.state_mutex);
  core.log_call(args.name(), args.to_json());
  if (auto script = take_script(core.state, args.name())) {
    switch (script->kind) {
      case Script::Kind::kValue:
        return make_sync_return(CoreList{script->value, true});
      case Script::Kind::kRaw:
        return make_sync_return(script->value);
      case Script::Kind::kError:
        return make_sync_return(CoreList{script->message, false});
      case Script::Kind::kItems:
      case Script::Kind::kNever:
        // Refused when scripted (parlane_test_script); answered as a failure should one get here all the same.
        return make_sync_return(
            CoreList{std::string("a synchronous function cannot be scripted with items or to never answer"), false});
    }
  }
  Reply reply = answer(args, 0);
  if (reply.kind == Reply::Kind::kValue) return make_sync_return(CoreList{reply.value, true});
  if (reply.kind == Reply::Kind::kError) return make_sync_return(CoreList{reply.message, false});
  return make_sync_return(CoreList{CoreValue::null(), true});
}

}  // namespace velmora::platform::parlane

namespace parlane = velmora::platform::parlane;

PARLANE_EXPORT void free_WireSyncReturn(WireSyncReturn ptr) {
  {
    std::lock_guard lock(parlane::sync_returns_mutex());
    if (parlane::live_sync_returns().erase(ptr) == 0) {
      parlane::counters().bad_sync_frees.fetch_add(1);
      return;
    }
  }
  parlane::counters().live_sync_returns.fetch_sub(1);
  parlane::free_cobject_tree(ptr, true);
}

PARLANE_EXPORT void store_ui_post_cobject(WirePostCObjectFn ptr) {
  parlane::poster().set_post_function(ptr);
  parlane::Core& core = parlane::Core::instance();
  std::lock_guard lock(core.state_mutex);
  core.log_call("store_ui_post_cobject", nlohmann::ordered_json::object());
}

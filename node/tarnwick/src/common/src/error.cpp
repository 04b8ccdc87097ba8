/*
 * Represents an error as a chain of immutable, shared nodes. A new error is one node holding a
 * text or a typed source, and each added context is an outer node that points to the earlier one.
 * Readers start at the outermost node and follow the inner links. Since nodes are not changed once
 * built, adding context leaves the original error as it was, and both share the same tail. A
 * backtrace is taken when a text error is created and then handed on from layer to layer.
 */
#include "tarnwick/common/error.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace tarnwick::common {

namespace error_detail {

struct Node {
  // The message of a text payload or of a context layer: a compile-time text or an owned one.
  std::string_view static_text;
  std::shared_ptr<const std::string> owned_text;
  // Kept apart from the texts so that an error built from an empty text still counts as having a
  // message.
  bool has_text = false;
  // The typed source (for a typed payload or a context over one), or the earlier value of a context layer.
  std::shared_ptr<const SourceBase> typed;
  std::shared_ptr<const Node> inner;
  std::shared_ptr<const Backtrace> backtrace;

  std::string own_text() const { return owned_text ? *owned_text : std::string(static_text); }
};

}  // namespace error_detail

using error_detail::Node;

std::string error_text(const std::error_code& error) { return error.message(); }

bool Backtrace::capture_enabled() {
  // The variable is read once, on the first call, so changing it later has no effect in a running
  // process.
  static const bool enabled = [] {
    const char* value = std::getenv("TARNWICK_BACKTRACE");
    return value != nullptr && (std::strcmp(value, "1") == 0 || std::strcmp(value, "full") == 0);
  }();
  return enabled;
}

std::shared_ptr<const Backtrace> Backtrace::capture_if_enabled() {
  if (!capture_enabled()) return nullptr;
  auto trace = std::make_shared<Backtrace>();
  trace->frames_.resize(64);
  int count = ::backtrace(trace->frames_.data(), static_cast<int>(trace->frames_.size()));
  // At most 64 frames are recorded, and the vector is cut to the number really filled so that
  // to_text prints no unused slots.
  trace->frames_.resize(static_cast<std::size_t>(count < 0 ? 0 : count));
  return trace;
}

std::string Backtrace::to_text() const {
  std::string out;
  // The result is null when memory runs out; each frame is then printed as "?".
  char** symbols = ::backtrace_symbols(frames_.data(), static_cast<int>(frames_.size()));
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    out += "  " + std::to_string(i) + ": ";
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);  // NOLINT: backtrace_symbols hands back one malloc'd block
  return out;
}

Error Error::from_static(StaticText text) {
  auto backtrace = Backtrace::capture_if_enabled();
  auto node = std::make_shared<Node>();
  // Only a view is stored, so the characters must outlive every error that refers to them.
  node->static_text = text.view();
  node->has_text = true;
  node->backtrace = std::move(backtrace);
  return Error(std::move(node));
}

Error Error::from_text(std::string text) {
  auto backtrace = Backtrace::capture_if_enabled();
  auto node = std::make_shared<Node>();
  node->owned_text = std::make_shared<const std::string>(std::move(text));
  node->has_text = true;
  node->backtrace = std::move(backtrace);
  return Error(std::move(node));
}

Error Error::make_typed(std::shared_ptr<const error_detail::SourceBase> source, std::string_view static_context,
                        std::shared_ptr<const std::string> owned_context, std::shared_ptr<const Backtrace> backtrace) {
  auto node = std::make_shared<Node>();
  node->typed = std::move(source);
  node->static_text = static_context;
  node->owned_text = std::move(owned_context);
  // A null owned text and an empty static one mean no context, and message() then falls back to
  // the typed source. An owned text counts even if it is empty.
  node->has_text = node->owned_text != nullptr || !static_context.empty();
  node->backtrace = std::move(backtrace);
  return Error(std::move(node));
}

Error Error::context(StaticText context) const {
  auto node = std::make_shared<Node>();
  node->static_text = context.view();
  node->has_text = true;
  node->inner = node_;
  // The pointer is copied outwards so that backtrace() need only look at the outermost node.
  node->backtrace = node_->backtrace;
  return Error(std::move(node));
}

Error Error::context_formatted(std::string context) const {
  auto node = std::make_shared<Node>();
  node->owned_text = std::make_shared<const std::string>(std::move(context));
  node->has_text = true;
  node->inner = node_;
  node->backtrace = node_->backtrace;
  return Error(std::move(node));
}

// Gives the outermost text only; the causes beneath it are reached through chain().
std::string Error::message() const {
  if (node_->has_text) return node_->own_text();
  return node_->typed ? node_->typed->text() : std::string();
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (const Node* node = node_.get(); node != nullptr; node = node->inner.get()) {
    // A node with both a context and a typed source adds two entries, context first. A context
    // "start" over a node with "open" and the source "denied" gives start, open, denied.
    if (node->has_text) out.push_back(node->own_text());
    if (node->typed) out.push_back(node->typed->text());
  }
  return out;
}

const void* Error::find_source_raw(const std::type_info& type) const {
  for (const Node* node = node_.get(); node != nullptr; node = node->inner.get()) {
    if (node->typed) {
      // The search runs from the outside in, so the outermost matching source wins.
      if (const void* found = node->typed->get(type)) return found;
    }
  }
  return nullptr;
}

const Backtrace* Error::backtrace() const { return node_->backtrace.get(); }

// Only the outermost node is examined, so a static context over an owned text also gives true.
bool Error::holds_static_text() const { return node_->has_text && !node_->owned_text && !node_->typed; }

std::string Error::debug_text() const {
  auto messages = chain();
  std::string out = messages.empty() ? std::string() : messages.front();
  if (messages.size() > 1) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < messages.size(); ++i) {
      // The causes are numbered from 0: messages a, b and c print a as the heading, then "0: b"
      // and "1: c".
      out += "\n    " + std::to_string(i - 1) + ": " + messages[i];
    }
  }
  if (const Backtrace* trace = backtrace()) out += "\n\nStack backtrace:\n" + trace->to_text();
  return out;
}

}  // namespace tarnwick::common

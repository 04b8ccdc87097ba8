#pragma once
// The instance event log: one log record per instance event, each message starting with "[<instance id>] ", under
// the targets "CORE::INSTANCE" and "CORE::INSTANCE::CONNECTION".

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <optional>

#include "tarnwick/common/uuid.hpp"
#include "tarnwick/global_ctx/global_ctx.hpp"
#include "velmora/async/task.hpp"

namespace tarnwick::instance_manager {

// Writes the record of one event (ListenerAdded of a "ring" URL writes none).
void log_instance_event(const common::Uuid& id, const global_ctx::GlobalCtxEvent& event);

// Starts the event log task on `executor`: it logs every event of `events`, starts over at the channel's end when
// it fell behind, and ends when the channel closes or its handle is dropped.
// `resubscribe` gives the fresh subscription after a loss; none ends the task.
using Resubscribe = std::function<std::optional<global_ctx::EventReceiver>()>;
velmora::async::TaskHandle<void> handle_event(const boost::asio::any_io_executor& executor, common::Uuid id,
                                              global_ctx::EventReceiver events, Resubscribe resubscribe);

}  // namespace tarnwick::instance_manager

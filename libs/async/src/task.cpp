/*
 * Turns an exception that ended a task into a TaskError and reports task failures to a
 * process-wide logger, or to stderr while none is set. Setting and reading the logger share one
 * mutex.
 */
#include "velmora/async/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <stdexcept>

namespace velmora::async {

namespace {

std::mutex& logger_mutex() {
  static std::mutex mutex;
  return mutex;
}

TaskFailureLogger& logger_slot() {
  static TaskFailureLogger logger;
  return logger;
}

}  // namespace

void set_task_failure_logger(TaskFailureLogger logger) {
  std::lock_guard lock(logger_mutex());
  logger_slot() = std::move(logger);
}

void log_task_failure(std::string_view task_name, std::string_view message) {
  TaskFailureLogger logger;
  {
    std::lock_guard lock(logger_mutex());
    // Copied out so that the call below runs without the mutex: a logger that itself sets another
    // logger would otherwise deadlock.
    logger = logger_slot();
  }
  if (logger) {
    logger(task_name, message);
    return;
  }
  // Neither view has to end in a null character, so the lengths are passed along.
  std::fprintf(stderr, "task \"%.*s\" failed: %.*s\n", static_cast<int>(task_name.size()), task_name.data(),
               static_cast<int>(message.size()), message.data());
}

namespace detail {

TaskError describe_failure(const std::exception_ptr& failure, bool cancel_requested) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // An abort counts as a cancellation only if one was asked for; operation_aborted from, say, a
    // timer cancelled by the task itself is a failure.
    if (cancel_requested && e.code() == boost::asio::error::operation_aborted) {
      return TaskError{TaskErrc::cancelled, "task cancelled"};
    }
    return TaskError{TaskErrc::failed, e.what()};
  } catch (const std::exception& e) {
    return TaskError{TaskErrc::failed, e.what()};
  } catch (...) {
    return TaskError{TaskErrc::failed, "unknown exception"};
  }
}

}  // namespace detail

}  // namespace velmora::async

#include "service/webrtc/io_runtime.hpp"

#include <pthread.h>

#include <latch>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "service/webrtc/network_namespace.hpp"
#include "velmora/async/task.hpp"
#include "velmora/log/log.hpp"

namespace service::webrtc {

namespace {

constexpr std::string_view kLogTarget = "rvk_common::webrtc";

struct IoRuntime {
  // Where its threads, and the threads and sockets they make, live: the building thread's namespace.
  std::optional<NetworkNamespaceId> network_namespace = current_network_namespace();
  boost::asio::io_context context{kIoThreads};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(context);
};

// Never destroyed: its threads run until the process ends. Returns once both threads carry their name.
IoRuntime* build_runtime() {
  auto runtime = std::make_unique<IoRuntime>();
  auto named = std::make_shared<std::latch>(kIoThreads);
  for (int i = 0; i < kIoThreads; ++i) {
    try {
      std::thread thread([context = &runtime->context, named] {
        ::pthread_setname_np(::pthread_self(), kIoThreadName);
        named->count_down();
        context->run();
      });
      thread.detach();
    } catch (...) {
      // A thread already started still uses the context: stop it and keep the context alive.
      runtime->context.stop();
      runtime.release();
      throw;
    }
  }
  named->wait();
  return runtime.release();
}

IoRuntime* runtime() {
  static std::once_flag once;
  static IoRuntime* built = nullptr;
  std::call_once(once, [] {
    try {
      built = build_runtime();
    } catch (const std::exception& e) {
      VELMORA_LOG_ERROR(kLogTarget, "failed to build the WebRTC I/O runtime: {}", e.what());
    }
  });
  return built;
}

boost::asio::awaitable<void> close_task(std::shared_ptr<PeerConnection> peer,
                                        std::shared_ptr<velmora::async::Semaphore::Permit> permit) {
  auto closed = co_await peer->close();
  if (!closed) VELMORA_LOG_DEBUG(kLogTarget, "WebRTC close failed: {}", closed.error().message);
  permit.reset();
}

}  // namespace

std::optional<boost::asio::any_io_executor> webrtc_io_executor() {
  auto* built = runtime();
  if (built == nullptr) return std::nullopt;
  // Tasks of this library assume a single-threaded executor; a strand keeps each one serial on the two threads.
  return boost::asio::any_io_executor(boost::asio::make_strand(built->context));
}

bool in_io_runtime_network_namespace() {
  auto* built = runtime();
  if (built == nullptr) return true;  // no runtime: the caller learns that from webrtc_io_executor()
  const auto caller = current_network_namespace();
  return !built->network_namespace || !caller || *caller == *built->network_namespace;
}

void close_in_background(std::shared_ptr<PeerConnection> peer,
                         std::shared_ptr<velmora::async::Semaphore::Permit> permit) {
  auto executor = webrtc_io_executor();
  if (!executor || !peer) return;  // the permit is released on return
  velmora::async::spawn_detached(*executor, close_task(std::move(peer), std::move(permit)), "webrtc-close");
}

void PeerConnection::close_in_background(std::shared_ptr<velmora::async::Semaphore::Permit> permit) {
  webrtc::close_in_background(shared_from_this(), std::move(permit));
}

}  // namespace service::webrtc

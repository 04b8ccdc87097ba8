#include "velmora/host/platform/quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <array>
#include <cerrno>

namespace velmora::host {
namespace {

// A signal handler may only write to a descriptor; the loop reads the other end and quits on its own thread.
int g_signal_pipe[2] = {-1, -1};  // NOLINT: the handler has no other way to reach the loop
constexpr std::array<int, 3> kQuitSignals = {SIGINT, SIGTERM, SIGHUP};

void on_quit_signal(int signal_number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signal_pipe) != 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(g_signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [] {
    unsigned char byte = 0;
    while (::read(g_signal_pipe[0], &byte, 1) == 1) {
    }
    // exit() rather than quit(): Qt 6's quit() first asks every window to close and gives up when one refuses,
    // and windows that prevent closing are normal here.
    QCoreApplication::exit(0);
  });
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : kQuitSignals) ::sigaction(signal_number, &action, nullptr);
}

QuitSignals::~QuitSignals() {
  for (const int signal_number : kQuitSignals) ::signal(signal_number, SIG_DFL);
  notifier_.reset();
  for (int& fd : g_signal_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace velmora::host

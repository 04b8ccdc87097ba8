#include "velmora/host/app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "velmora/base/utf8.hpp"

namespace velmora::host {

std::optional<std::string> SingleInstance::role_of(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "multi_window") return std::nullopt;
  if (std::find(args.begin(), args.end(), "--server") != args.end()) return std::nullopt;
  if (!args.empty() && args[0] == "--cm") return std::string("cm");
  if (std::find(args.begin(), args.end(), "--install") != args.end()) return std::string("install");
  return std::string("main");
}

std::string SingleInstance::socket_path(const std::string& role) {
  std::string dir;
  if (const char* override_dir = std::getenv("VELMORA_INSTANCE_DIR"); override_dir && *override_dir) {
    dir = override_dir;
  } else if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir && *runtime_dir) {
    dir = runtime_dir;
  } else {
    dir = QDir::tempPath().toStdString();
  }
  return dir + "/Velmora-" + std::to_string(::getuid()) + "-" + role + ".sock";
}

SingleInstance::HandOver SingleInstance::hand_over(const std::string& role, const std::vector<std::string>& args,
                                                   int timeout_ms) {
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(socket_path(role)));
  // A socket file nobody listens on refuses at once; a listening app accepts even while it is busy.
  if (!socket.waitForConnected(1000)) return HandOver::kNoneRunning;
  // Without a runtime folder of its own the socket lies in the shared temporary folder, where another user could
  // have made it first: the arguments (links, ids, passwords) go only to a listener of this user.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
      peer.uid != ::getuid()) {
    return HandOver::kNoneRunning;
  }
  // The command line is bytes; the message is text: what is no UTF-8 goes over as U+FFFD, as the link reader takes
  // it (a byte of that kind stopped the start with an exception).
  nlohmann::json texts = nlohmann::json::array();
  for (const std::string& arg : args) texts.push_back(velmora::to_utf8_lossy(arg));
  const std::string line = texts.dump() + "\n";
  // One time-out for the whole answer, and an answer of a few bytes: a listener that trickles bytes without ending
  // its line, or sends without end, kept this start waiting (and buffering) for good, each byte starting the wait
  // anew.
  const QDeadlineTimer deadline(timeout_ms);
  socket.write(line.data(), static_cast<qint64>(line.size()));
  if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return HandOver::kNoAnswer;
  while (!socket.canReadLine()) {
    if (socket.bytesAvailable() > kMaxAnswer || deadline.hasExpired()) return HandOver::kNoAnswer;
    if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) return HandOver::kNoAnswer;
  }
  return socket.readLine(kMaxAnswer).trimmed() == "ok" ? HandOver::kTaken : HandOver::kNoAnswer;
}

std::optional<std::vector<std::string>> SingleInstance::read_message(std::string_view line) {
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_array()) return std::nullopt;
  std::vector<std::string> args;
  for (const auto& item : json) {
    if (!item.is_string()) return std::nullopt;
    args.push_back(item.get<std::string>());
  }
  return args;
}

SingleInstance::~SingleInstance() { unlock_start(); }

bool SingleInstance::lock_start(const std::string& role, int timeout_ms) {
  unlock_start();
  std::string path = socket_path(role);
  path.replace(path.size() - std::string_view(".sock").size(), std::string::npos, ".lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Without a lock file of this user's own the start goes on as it would alone: another user's file is none of
  // this user's starts, and one that cannot be made must not keep the app from starting.
  if (fd < 0) return true;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
    ::close(fd);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    // A file system without locks goes on as a start alone would; a start that holds the lock too long is busy.
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return error != EWOULDBLOCK;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  start_lock_ = fd;
  return true;
}

void SingleInstance::unlock_start() {
  if (start_lock_ < 0) return;
  ::close(start_lock_);
  start_lock_ = -1;
}

bool SingleInstance::listen(const std::string& role, std::function<void(std::vector<std::string>)> on_arrival,
                            std::chrono::milliseconds idle_limit) {
  on_arrival_ = std::move(on_arrival);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString path = QString::fromStdString(socket_path(role));
  // A socket left by an app that ended without removing it answers no one: take its place. (A start that runs
  // now holds the start lock, so the socket found here is not one that is still being set up.)
  QLocalServer::removeServer(path);
  const bool listening = server_->listen(path);
  // From here a later start finds this one listening, or finds nobody when it could not listen.
  unlock_start();
  if (!listening) {
    server_.reset();
    return false;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this, idle_limit] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      // Ends with the socket: an answered or closed connection cancels it.
      QTimer::singleShot(idle_limit, socket, [socket] {
        socket->abort();
        socket->deleteLater();
      });
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        if (socket->bytesAvailable() > static_cast<qint64>(kMaxMessage)) {
          socket->abort();
          return;
        }
        if (!socket->canReadLine()) return;
        const QByteArray line = socket->readLine(static_cast<qint64>(kMaxMessage));
        std::optional<std::vector<std::string>> args =
            read_message(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
        if (!args) {
          socket->abort();
          return;
        }
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
        if (on_arrival_) on_arrival_(std::move(*args));
      });
    }
  });
  return true;
}

}  // namespace velmora::host

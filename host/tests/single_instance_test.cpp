// One running app per role: a later start hands its arguments over a local socket in a temporary folder; what is
// not a list of texts is refused and delivers nothing.

#include "velmora/host/app/single_instance.hpp"

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QProcess>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <unistd.h>

#include "velmora/testing_qt/qt_app.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace velmora::host {
namespace {

using velmora::testing_qt::qt_app;
using velmora::testing_qt::spin_until;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    ::setenv("VELMORA_INSTANCE_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VELMORA_INSTANCE_DIR"); }
  // Runs the blocking hand-over on a thread of its own while this thread serves the socket.
  bool hand_over(const std::string& role, std::vector<std::string> args) {
    auto done = std::async(std::launch::async, [role, args] {
      return SingleInstance::hand_over(role, args, 3000) == SingleInstance::HandOver::kTaken;
    });
    spin_until([&] { return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    return done.get();
  }
  velmora::testing::TempDir dir;
};

TEST_F(SingleInstanceTest, RolesByArguments) {
  EXPECT_EQ(SingleInstance::role_of({}), "main");
  EXPECT_EQ(SingleInstance::role_of({"--connect", "1"}), "main");
  EXPECT_EQ(SingleInstance::role_of({"--cm"}), "cm");
  EXPECT_EQ(SingleInstance::role_of({"x", "--cm"}), "main");  // "--cm" counts only first
  EXPECT_EQ(SingleInstance::role_of({"x", "--install"}), "install");
  EXPECT_EQ(SingleInstance::role_of({"--server"}), std::nullopt);
  EXPECT_EQ(SingleInstance::role_of({"multi_window", "1", "{}"}), std::nullopt);
  EXPECT_TRUE(SingleInstance::socket_path("cm").starts_with(dir.path().string() + "/Velmora-"));
}

TEST_F(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheRunningOne) {
  EXPECT_FALSE(hand_over("main", {"--connect", "1"}));  // nobody runs yet
  SingleInstance running;
  std::vector<std::vector<std::string>> arrived;
  ASSERT_TRUE(running.listen("main", [&](std::vector<std::string> args) { arrived.push_back(std::move(args)); }));
  EXPECT_TRUE(hand_over("main", {"--connect", "123", "--password", "p \"w\""}));
  EXPECT_TRUE(hand_over("main", {}));
  EXPECT_FALSE(hand_over("cm", {}));  // another role has its own socket
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(arrived[0], (std::vector<std::string>{"--connect", "123", "--password", "p \"w\""}));
  EXPECT_TRUE(arrived[1].empty());
  // The socket is the user's alone.
  EXPECT_EQ(std::filesystem::status(SingleInstance::socket_path("main")).permissions() &
                (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST_F(SingleInstanceTest, ArgumentsThatAreNoUtf8ArriveWithTheirReplacement) {
  SingleInstance running;
  std::vector<std::vector<std::string>> arrived;
  ASSERT_TRUE(running.listen("main", [&](std::vector<std::string> args) { arrived.push_back(std::move(args)); }));
  EXPECT_TRUE(hand_over("main", {"--connect", "12\xff", "--password", "p\xe2\x82"}));
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0], (std::vector<std::string>{"--connect", "12\xEF\xBF\xBD", "--password", "p\xEF\xBF\xBD"}));
}

// The start lock between two starts of one role: while one start holds it a second waits and gives up when it is
// held too long (the app then says the running one did not answer); once the first listens the second takes it at
// once and hands over to it. Another role has a lock of its own. A lock file that is not this user's is not waited
// for (another user can make one first in the shared temporary folder): the next test.
TEST_F(SingleInstanceTest, TheStartLockMakesALaterStartWaitForTheOneThatListens) {
  SingleInstance first;
  ASSERT_TRUE(first.lock_start("main", 0));
  SingleInstance second;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(second.lock_start("main", 200));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  SingleInstance other_role;
  EXPECT_TRUE(other_role.lock_start("cm", 0));
  std::vector<std::vector<std::string>> arrived;
  ASSERT_TRUE(first.listen("main", [&](std::vector<std::string> args) { arrived.push_back(std::move(args)); }));
  EXPECT_TRUE(second.lock_start("main", 0));
  EXPECT_TRUE(hand_over("main", {"--connect", "7"}));
  EXPECT_EQ(arrived, (std::vector<std::vector<std::string>>{{"--connect", "7"}}));
}

TEST_F(SingleInstanceTest, ALockFileOfAnotherUserIsNotWaitedFor) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to give the lock file to another user";
  SingleInstance holder;
  ASSERT_TRUE(holder.lock_start("install", 0));
  const std::filesystem::path lock = dir.path() / ("Velmora-" + std::to_string(::getuid()) + "-install.lock");
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0) << std::strerror(errno);
  SingleInstance later;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(later.lock_start("install", 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000));
}

TEST_F(SingleInstanceTest, ARunningAppThatDoesNotAnswerIsNotReplacedBySecondOne) {
  SingleInstance running;
  ASSERT_TRUE(running.listen("main", [](std::vector<std::string>) {}));
  // This thread does not serve the socket: the running app is busy.
  EXPECT_EQ(SingleInstance::hand_over("main", {"--connect", "1"}, 300), SingleInstance::HandOver::kNoAnswer);
}

// A socket another user made first at the path (the shared temporary folder has room for anyone's) gets nothing:
// the later start does not hand its arguments to a listener of another user.
TEST_F(SingleInstanceTest, AListenerOfAnotherUserGetsNoArguments) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user (setpriv)";
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  QProcess other;
  const char* script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM);s.bind(sys.argv[1]);s.listen(1)\n"
      "print('ready',flush=True);s.settimeout(10);c,_=s.accept();c.settimeout(3)\n"
      "try:\n d=c.recv(100)\nexcept socket.timeout:\n d=b''\n"
      "print('got' if d else 'nothing',flush=True)\n";
  other.start(QStringLiteral("setpriv"),
              {QStringLiteral("--reuid=64125"), QStringLiteral("--regid=64125"), QStringLiteral("--clear-groups"),
               QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), QString::fromUtf8(script),
               QString::fromStdString(SingleInstance::socket_path("main"))});
  ASSERT_TRUE(other.waitForStarted(5000));
  ASSERT_TRUE(other.waitForReadyRead(10000)) << other.readAllStandardError().toStdString();
  ASSERT_EQ(other.readLine().trimmed().toStdString(), "ready");
  EXPECT_EQ(SingleInstance::hand_over("main", {"--connect", "1", "--password", "secret"}, 1000),
            SingleInstance::HandOver::kNoneRunning);
  ASSERT_TRUE(other.waitForFinished(15000));
  EXPECT_EQ(other.readAllStandardOutput().trimmed().toStdString(), "nothing");
}

TEST_F(SingleInstanceTest, WhatIsNotAListOfTextsIsRefused) {
  SingleInstance running;
  int arrivals = 0;
  ASSERT_TRUE(running.listen("main", [&](std::vector<std::string>) { ++arrivals; }));
  for (const std::string& message : {std::string("{\"a\":1}\n"), std::string("[1,2]\n"), std::string("nonsense\n"),
                                    std::string(SingleInstance::kMaxMessage + 10, '[')}) {
    auto answer = std::async(std::launch::async, [&] {
      QLocalSocket socket;
      socket.connectToServer(QString::fromStdString(SingleInstance::socket_path("main")));
      if (!socket.waitForConnected(3000)) return std::string("no connection");
      socket.write(message.data(), static_cast<qint64>(message.size()));
      socket.waitForBytesWritten(3000);
      socket.waitForReadyRead(1000);
      return socket.readAll().toStdString();
    });
    spin_until([&] { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    EXPECT_EQ(answer.get(), "") << message.substr(0, 20);
  }
  EXPECT_EQ(arrivals, 0);
}

// What a listener at the socket answers, played by a Python peer: only "ok" and its line end (in one piece or two)
// hands the start over; anything else, a line without end trickled a byte at a time, an endless stream, a close at
// once, is no answer, and within the time-out given for the whole answer. A trickling listener kept the start
// waiting for good (each byte started the wait anew) and an endless one had it buffer without bound.
TEST_F(SingleInstanceTest, OnlyAnOkWithinTheTimeOutHandsOver) {
  struct Case {
    const char* name;
    const char* reply;  // Python statements on the accepted connection c, after the start's line was read
    SingleInstance::HandOver expected;
  };
  const Case cases[] = {
      {"ok", "c.sendall(b'ok\\n')", SingleInstance::HandOver::kTaken},
      {"ok in two pieces", "c.sendall(b'o'); time.sleep(0.2); c.sendall(b'k\\n')", SingleInstance::HandOver::kTaken},
      {"another answer", "c.sendall(b'no\\n')", SingleInstance::HandOver::kNoAnswer},
      {"a line without end, trickled", "while True: c.sendall(b'o'); time.sleep(0.1)", SingleInstance::HandOver::kNoAnswer},
      {"an endless stream", "while True: c.sendall(b'o' * 65536)", SingleInstance::HandOver::kNoAnswer},
      {"closed at once", "c.close()", SingleInstance::HandOver::kNoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(SingleInstance::socket_path("main"));
    const std::string script = std::string(
        "import socket,sys,time\n"
        "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM);s.bind(sys.argv[1]);s.listen(1)\n"
        "print('ready',flush=True);c,_=s.accept()\n"
        "d=b''\n"
        "while not d.endswith(b'\\n'): d+=c.recv(100)\n"
        "try:\n ") + c.reply + "\nexcept OSError:\n pass\ntime.sleep(5)\n";
    QProcess listener;
    listener.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromStdString(script),
                                                        QString::fromStdString(SingleInstance::socket_path("main"))});
    ASSERT_TRUE(listener.waitForStarted(5000));
    ASSERT_TRUE(listener.waitForReadyRead(10000)) << listener.readAllStandardError().toStdString();
    ASSERT_EQ(listener.readLine().trimmed().toStdString(), "ready");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(SingleInstance::hand_over("main", {"--connect", "1"}, 1000), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    listener.kill();  // SIGKILL, by its own pid
    listener.waitForFinished(10000);
  }
}

// Peers that connect and send nothing, or stop inside their line, are closed once the idle limit passed, and the
// app serves an ordinary later start meanwhile. They kept a descriptor of the app each for good. Python's socket
// module plays them and reports when the app closed them.
TEST_F(SingleInstanceTest, PeersThatSendNothingOrStopInsideTheirLineAreClosed) {
  SingleInstance running;
  std::vector<std::vector<std::string>> arrived;
  ASSERT_TRUE(running.listen("main", [&](std::vector<std::string> args) { arrived.push_back(std::move(args)); },
                             std::chrono::milliseconds(500)));
  QProcess peers;
  peers.start(QStringLiteral("/usr/bin/python3"),
              {QStringLiteral("-c"),
               QStringLiteral("import socket,sys,time\n"
                              "cs=[]\n"
                              "for sent in (b'', b'[\"--connect\", \"12'):\n"
                              " c=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM);c.connect(sys.argv[1])\n"
                              " c.sendall(sent);c.settimeout(8);cs.append(c)\n"
                              "print('connected',flush=True)\n"
                              "start=time.time()\n"
                              "for c in cs:\n"
                              " try:\n  d=c.recv(100)\n  print('closed' if d==b'' else 'answered',flush=True)\n"
                              " except socket.timeout:\n  print('open',flush=True)\n"
                              "print('%.1f'%(time.time()-start),flush=True)\n"),
               QString::fromStdString(SingleInstance::socket_path("main"))});
  ASSERT_TRUE(peers.waitForStarted(5000));
  ASSERT_TRUE(spin_until([&] { return peers.canReadLine(); }, std::chrono::seconds(10)));
  ASSERT_EQ(peers.readLine().trimmed().toStdString(), "connected");
  EXPECT_TRUE(hand_over("main", {"--connect", "3"}));
  ASSERT_TRUE(spin_until([&] { return peers.state() == QProcess::NotRunning; }, std::chrono::seconds(20)));
  const QStringList lines = QString::fromUtf8(peers.readAllStandardOutput()).trimmed().split(QLatin1Char('\n'));
  ASSERT_EQ(lines.size(), 3) << peers.readAllStandardError().toStdString();
  EXPECT_EQ(lines[0].toStdString(), "closed") << "the peer that sent nothing";
  EXPECT_EQ(lines[1].toStdString(), "closed") << "the peer that stopped inside its line";
  EXPECT_LT(lines[2].toDouble(), 4.0);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0], (std::vector<std::string>{"--connect", "3"}));
}

}  // namespace
}  // namespace velmora::host

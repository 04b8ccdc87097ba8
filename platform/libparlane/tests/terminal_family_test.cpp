// The terminal family of the stand-in core: a real /bin/sh on a pseudo-terminal behind the session's stream. The
// output is decoded and compared by Python (base64, bytes), so what the shell printed is checked byte for byte.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "velmora/testing/oracle.hpp"
#include "velmora/ui/bridge/testing/core_fixture.hpp"
#include "velmora/ui/bridge/testing/every_byte_shell.hpp"

namespace velmora::ui::bridge::testing {
namespace {

using nlohmann::json;

class TerminalFamily : public CoreFixture {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/sh", 1);
    CoreFixture::SetUp();
    ASSERT_TRUE(impl->sessionAddSync(sid, "123456789", false, false, false, false, true, "", false, "", false, {}));
    stream = impl->sessionStart(sid, "123456789");
    stream.listen([this](EventToUI item) {
      if (const auto* event = std::get_if<EventToUI::Event>(&item.item)) {
        json parsed = json::parse(event->text, nullptr, false);
        if (parsed.is_object() && parsed.value("name", "") == "terminal_response") responses.push_back(parsed);
      }
    });
    settle();
  }
  void TearDown() override {
    stream.close();
    CoreFixture::TearDown();
  }

  // Lets the shell run until `done` holds (real time: the shell is a real process), at most 10 s.
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      settle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  json data_of(int terminal) const {
    json out = json::array();
    for (const auto& r : responses) {
      if (r["type"] == "data" && r["terminal_id"] == terminal) out.push_back(r["data"]);
    }
    return out;
  }
  bool has(const std::string& type, int terminal) const {
    return std::any_of(responses.begin(), responses.end(),
                       [&](const json& r) { return r["type"] == type && r["terminal_id"] == terminal; });
  }
  void send(int terminal, const std::string& text) {
    auto sent = impl->sessionSendTerminalInput(sid, terminal, text);
    ASSERT_TRUE(await(sent));
  }
  // The output so far, decoded by Python's base64.
  std::string output(int terminal) {
    auto decoded = velmora::testing::run_python(
        "import base64,json,sys\nsys.stdout.buffer.write(b''.join(base64.b64decode(d) for d in json.loads(sys.stdin.read())))",
        {}, data_of(terminal).dump());
    EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
    return decoded.out;
  }

  const SessionId sid{"3b241101-e2bb-4255-8caf-4136c566a962"};
  CoreStream<EventToUI> stream;
  std::vector<json> responses;
};

TEST_F(TerminalFamily, EveryByteTheShellPrintsReachesTheStream) {
  auto opened = impl->sessionOpenTerminal(sid, 1, 24, 80);
  ASSERT_TRUE(await(opened));
  ASSERT_TRUE(wait_for([&] { return has("opened", 1); }));
  const std::string command = every_byte_printf_command();
  send(1, command);
  ASSERT_TRUE(wait_for([&] { return output(1).find("END") != std::string::npos; })) << output(1);
  const std::string out = output(1);
  auto verdict = every_byte_verdict(out);
  ASSERT_EQ(verdict.exit_code, 0) << verdict.err;
  EXPECT_EQ(verdict.out, "same\n");
}

TEST_F(TerminalFamily, SizeInputAndTheShellsExitCodeFollowTheTerminal) {
  auto opened = impl->sessionOpenTerminal(sid, 2, 0, 0);
  ASSERT_TRUE(await(opened));
  ASSERT_TRUE(wait_for([&] { return has("opened", 2); }));
  auto resized = impl->sessionResizeTerminal(sid, 2, 40, 100);
  ASSERT_TRUE(await(resized));
  send(2, "stty size; exit 3\n");
  ASSERT_TRUE(wait_for([&] { return has("closed", 2); })) << output(2);
  EXPECT_NE(output(2).find("40 100"), std::string::npos) << output(2);
  const auto closed = std::find_if(responses.begin(), responses.end(), [](const json& r) { return r["type"] == "closed"; });
  EXPECT_EQ((*closed)["exit_code"], 3);
  auto late = impl->sessionSendTerminalInput(sid, 2, "echo\n");
  auto refused = await(late);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "TERMINAL_NOT_FOUND");
}

TEST_F(TerminalFamily, ClosingEndsTheShellAndAnUnknownSessionIsRefused) {
  auto opened = impl->sessionOpenTerminal(sid, 3, 24, 80);
  ASSERT_TRUE(await(opened));
  ASSERT_TRUE(wait_for([&] { return has("opened", 3); }));
  auto closing = impl->sessionCloseTerminal(sid, 3);
  ASSERT_TRUE(await(closing));
  EXPECT_TRUE(wait_for([&] { return has("closed", 3); }));
  auto again = impl->sessionCloseTerminal(sid, 3);
  EXPECT_FALSE(await(again));
  auto unknown = impl->sessionOpenTerminal(SessionId("00000000-0000-4000-8000-000000000000"), 1, 24, 80);
  auto missing = await(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "SESSION_NOT_FOUND");
}

// The exit codes a shell gives for a command ended by SIGHUP or SIGKILL, with the signal numbers as Python's
// standard library knows them.
int signal_exit_code(const std::string& name) {
  auto number = velmora::testing::run_python("import signal\nprint(128 + int(signal." + name + "))", {}, "");
  EXPECT_EQ(number.exit_code, 0) << number.err;
  return std::atoi(number.out.c_str());
}

// "closed" reports how the shell really ended, posted once it has ended: by itself, hung up by the close, or killed
// when it ignores the hang-up. `prepare` runs first and prints the marker `ready` (spelt so that the echoed command
// line does not hold it); then the terminal is closed when `close` says so.
TEST_F(TerminalFamily, ClosedCarriesTheShellsRealEnd) {
  struct Case {
    const char* what;
    std::string prepare;
    bool close;
    int exit_code;
    bool ends_at_once;  // whether the shell can have ended by the time the close has answered
  };
  const std::vector<Case> cases = {
      {"exits by itself", "echo RE''ADY; exit 7\n", false, 7, true},
      {"hung up by the close", "echo RE''ADY\n", true, signal_exit_code("SIGHUP"), true},
      {"ignores the hang-up", "trap '' HUP; echo RE''ADY\n", true, signal_exit_code("SIGKILL"), false},
  };
  int terminal = 10;
  for (const Case& c : cases) {
    ++terminal;
    auto opened = impl->sessionOpenTerminal(sid, terminal, 24, 80);
    ASSERT_TRUE(await(opened)) << c.what;
    ASSERT_TRUE(wait_for([&] { return has("opened", terminal); })) << c.what;
    send(terminal, c.prepare);
    ASSERT_TRUE(wait_for([&] { return output(terminal).find("READY") != std::string::npos; })) << c.what << output(terminal);
    if (c.close) {
      auto closing = impl->sessionCloseTerminal(sid, terminal);
      ASSERT_TRUE(await(closing)) << c.what;
      settle();
      if (!c.ends_at_once) {
        EXPECT_FALSE(has("closed", terminal)) << c.what << ": posted before the shell ended";
      }
    }
    ASSERT_TRUE(wait_for([&] { return has("closed", terminal); })) << c.what;
    const auto closed = std::find_if(responses.begin(), responses.end(), [&](const json& r) {
      return r["type"] == "closed" && r["terminal_id"] == terminal;
    });
    EXPECT_EQ((*closed)["exit_code"], c.exit_code) << c.what;
  }
}

// A terminal opened again under the id of one whose shell is still ending stays open when the old shell's end
// comes, and that end is not told: the window would take it for the newer terminal's.
TEST_F(TerminalFamily, ATerminalReopenedUnderItsIdOutlivesTheOldShellsEnd) {
  auto opened = impl->sessionOpenTerminal(sid, 20, 24, 80);
  ASSERT_TRUE(await(opened));
  ASSERT_TRUE(wait_for([&] { return has("opened", 20); }));
  // The typed line is echoed as typed ("RE''ADY"): only the shell's own output holds "READY <pid> END".
  send(20, "trap '' HUP; echo RE''ADY $$ END\n");
  auto said = [&] {
    const std::string text = output(20);
    const std::size_t at = text.find("READY ");
    return at != std::string::npos && text.find(" END", at) != std::string::npos;
  };
  ASSERT_TRUE(wait_for(said)) << output(20);
  const std::string shown = output(20);
  const std::size_t ready = shown.find("READY ");
  const std::string old_pid = shown.substr(ready + 6, shown.find(" END", ready) - ready - 6);
  auto closing = impl->sessionCloseTerminal(sid, 20);
  ASSERT_TRUE(await(closing));
  auto again = impl->sessionOpenTerminal(sid, 20, 24, 80);
  ASSERT_TRUE(await(again));
  // The old shell ignores the hang-up and is killed after its grace; then it is gone (reaped) from /proc.
  ASSERT_TRUE(wait_for([&] { return !std::filesystem::exists("/proc/" + old_pid); })) << "shell " << old_pid;
  settle();
  EXPECT_FALSE(has("closed", 20)) << "the old shell's end was told for the newer terminal";
  responses.clear();
  send(20, "exit 5\n");
  ASSERT_TRUE(wait_for([&] { return has("closed", 20); }));
  const auto closed = std::find_if(responses.begin(), responses.end(), [](const json& r) { return r["type"] == "closed"; });
  EXPECT_EQ((*closed)["exit_code"], 5);
}

// A closed terminal whose shell is still ending when its session closes: that end is not told, not even to a later
// session of the same id, which would take it for its own terminal's (a reconnect reusing the id; the tests do).
TEST_F(TerminalFamily, AShellEndingAfterItsSessionClosedIsNotToldToTheNextSessionOfItsId) {
  auto opened = impl->sessionOpenTerminal(sid, 40, 24, 80);
  ASSERT_TRUE(await(opened));
  ASSERT_TRUE(wait_for([&] { return has("opened", 40); }));
  send(40, "trap '' HUP; echo RE''ADY $$ END\n");
  auto said = [&] {
    const std::string text = output(40);
    const std::size_t at = text.find("READY ");
    return at != std::string::npos && text.find(" END", at) != std::string::npos;
  };
  ASSERT_TRUE(wait_for(said)) << output(40);
  const std::string shown = output(40);
  const std::size_t ready = shown.find("READY ");
  const std::string old_pid = shown.substr(ready + 6, shown.find(" END", ready) - ready - 6);
  auto closing = impl->sessionCloseTerminal(sid, 40);
  ASSERT_TRUE(await(closing));
  auto session_closed = impl->sessionClose(sid);
  ASSERT_TRUE(await(session_closed));
  stream.close();
  settle();
  responses.clear();
  ASSERT_TRUE(impl->sessionAddSync(sid, "123456789", false, false, false, false, true, "", false, "", false, {}));
  CoreStream<EventToUI> next = impl->sessionStart(sid, "123456789");
  next.listen([this](EventToUI item) {
    if (const auto* event = std::get_if<EventToUI::Event>(&item.item)) {
      json parsed = json::parse(event->text, nullptr, false);
      if (parsed.is_object() && parsed.value("name", "") == "terminal_response") responses.push_back(parsed);
    }
  });
  settle();
  ASSERT_TRUE(wait_for([&] { return !std::filesystem::exists("/proc/" + old_pid); })) << "shell " << old_pid;
  settle();
  EXPECT_FALSE(has("closed", 40)) << "the old session's shell end reached the next session of its id";
  next.close();
}

// A program that takes no input for a while (a full-screen program busy in raw mode; here the terminal in raw mode
// with nobody reading it for three seconds) must not hold the core: a paste larger than the terminal's buffers is
// answered at once, other calls are answered meanwhile, and the input reaches the program whole once it reads.
// The input was written under the core's lock until the terminal had taken all of it, so every window waited,
// and the terminal's output, which needs that lock too, stopped with it.
TEST_F(TerminalFamily, InputTheProgramDoesNotReadYetHoldsNothing) {
  auto opened = impl->sessionOpenTerminal(sid, 30, 24, 80);
  ASSERT_TRUE(await(opened));
  ASSERT_TRUE(wait_for([&] { return has("opened", 30); }));
  // The echoed command line holds neither marker as printed ("RE''ADY", "GOT" only after the count).
  send(30, "stty raw -echo; echo RE''ADY; sleep 3; head -c 1000000 | wc -c | sed 's/^ */GOT /'; stty sane\n");
  ASSERT_TRUE(wait_for([&] { return output(30).find("READY") != std::string::npos; })) << output(30);
  const auto start = std::chrono::steady_clock::now();
  auto pasted = impl->sessionSendTerminalInput(sid, 30, std::string(1000000, 'x'));
  ASSERT_TRUE(await(pasted));
  auto resized = impl->sessionResizeTerminal(sid, 30, 30, 90);
  ASSERT_TRUE(await(resized));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // What waits is bounded: a further 16 MiB on top of the unread paste is refused, and nothing of it goes in.
  auto flood = impl->sessionSendTerminalInput(sid, 30, std::string(16 * 1024 * 1024, 'Z'));
  auto refused = await(flood);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "TERMINAL_FAILED");
  ASSERT_TRUE(wait_for([&] { return output(30).find("GOT 1000000") != std::string::npos; })) << output(30);
  send(30, "echo D''ONE\n");
  ASSERT_TRUE(wait_for([&] { return output(30).find("DONE") != std::string::npos; })) << output(30);
  EXPECT_EQ(output(30).find("ZZZZ"), std::string::npos) << "refused input reached the terminal";
}

}  // namespace
}  // namespace velmora::ui::bridge::testing

namespace velmora::ui::bridge::testing {
namespace {

// With the peer's "terminal-persistent" on, a closing session leaves its terminals running for the peer: the next
// session of that peer attaches to one by opening its id, is told which terminals the peer keeps, and gets what the
// shell wrote meanwhile (the newest 64 KiB of it) as one replayed output. With the option off the shells end with
// the session.
TEST_F(TerminalFamily, APeerKeepsItsTerminalsForItsNextSessionWhileTheOptionIsOn) {
  const std::filesystem::path marks = std::filesystem::temp_directory_path() /
                                      ("parlane-kept-" + std::to_string(::getpid()));
  std::filesystem::remove_all(marks);
  std::filesystem::create_directories(marks);
  auto toggled = impl->sessionToggleOption(sid, "terminal-persistent");
  ASSERT_TRUE(await(toggled));
  for (int terminal : {1, 2}) {
    auto opened = impl->sessionOpenTerminal(sid, terminal, 24, 80);
    ASSERT_TRUE(await(opened));
    ASSERT_TRUE(wait_for([&] { return has("opened", terminal); }));
  }
  const auto opened_2 = std::find_if(responses.begin(), responses.end(),
                                     [](const json& r) { return r["type"] == "opened" && r["terminal_id"] == 2; });
  EXPECT_EQ((*opened_2)["persistent_sessions"], json::array({1, 2}));
  // The shell's pid as it printed it last (the echoed command line holds "$$", not digits).
  auto pid_in = [](const std::string& text) {
    const std::size_t at = text.rfind("PID");
    const std::size_t end = at == std::string::npos ? at : text.find("END", at);
    if (end == std::string::npos || end == at + 3) return std::string();
    const std::string pid = text.substr(at + 3, end - at - 3);
    return pid.find_first_not_of("0123456789") == std::string::npos ? pid : std::string();
  };
  send(1, "echo PID$$END\n");
  ASSERT_TRUE(wait_for([&] { return !pid_in(output(1)).empty(); })) << output(1);
  const std::string pid_1 = pid_in(output(1));
  // Written while no session is attached: a line in terminal 1, more than the replay holds in terminal 2.
  send(1, "sleep 0.3; echo LA''TER; touch " + (marks / "one").string() + "\n");
  send(2, "sleep 0.3; head -c 200000 /dev/zero | tr '\\0' a; echo TA''IL; touch " + (marks / "two").string() + "\n");
  auto closed = impl->sessionClose(sid);
  ASSERT_TRUE(await(closed));
  stream.close();
  settle();
  ASSERT_TRUE(wait_for([&] {
    return std::filesystem::exists(marks / "one") && std::filesystem::exists(marks / "two");
  }));
  responses.clear();

  const SessionId next_sid{"6c2a61f4-51d4-4b0e-9d1b-2f0c1c7b3a11"};
  ASSERT_TRUE(impl->sessionAddSync(next_sid, "123456789", false, false, false, false, true, "", false, "", false, {}));
  CoreStream<EventToUI> next = impl->sessionStart(next_sid, "123456789");
  next.listen([this](EventToUI item) {
    if (const auto* event = std::get_if<EventToUI::Event>(&item.item)) {
      json parsed = json::parse(event->text, nullptr, false);
      if (parsed.is_object() && parsed.value("name", "") == "terminal_response") responses.push_back(parsed);
    }
  });
  for (int terminal : {1, 2}) {
    auto opened = impl->sessionOpenTerminal(next_sid, terminal, 24, 80);
    ASSERT_TRUE(await(opened));
    ASSERT_TRUE(wait_for([&] { return has("opened", terminal) && !data_of(terminal).empty(); }));
    const auto answer = std::find_if(responses.begin(), responses.end(), [&](const json& r) {
      return r["type"] == "opened" && r["terminal_id"] == terminal;
    });
    EXPECT_EQ((*answer)["message"], "Reconnected to existing terminal with pending output");
    EXPECT_EQ((*answer)["replay_terminal_output"], true);
    EXPECT_EQ((*answer)["persistent_sessions"], json::array({1, 2}));
  }
  const std::string replay_1 = output(1);
  EXPECT_NE(replay_1.find("LATER"), std::string::npos) << replay_1;
  // The replay is the first output after the answer: 64 KiB (87384 Base64 characters) ending with the tail.
  ASSERT_FALSE(data_of(2).empty());
  EXPECT_EQ(data_of(2)[0].get<std::string>().size(), 87384u);
  const std::string replay_2 = output(2);
  EXPECT_NE(replay_2.find("aaaaTAIL"), std::string::npos);
  // The same shell, attached to the new session.
  auto asked = impl->sessionSendTerminalInput(next_sid, 1, "echo PID$$END\n");
  ASSERT_TRUE(await(asked));
  ASSERT_TRUE(wait_for([&] { return !pid_in(output(1)).empty(); })) << output(1);
  EXPECT_EQ(pid_in(output(1)), pid_1);
  // Off again: the session's close ends the shells.
  auto off = impl->sessionToggleOption(next_sid, "terminal-persistent");
  ASSERT_TRUE(await(off));
  auto closed_next = impl->sessionClose(next_sid);
  ASSERT_TRUE(await(closed_next));
  next.close();
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists("/proc/" + pid_1); })) << "shell " << pid_1;
  std::filesystem::remove_all(marks);
}

}  // namespace
}  // namespace velmora::ui::bridge::testing

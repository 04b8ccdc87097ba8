// The terminal window's connections against the stand-in core: one terminal session per peer, shared by the peer's
// tabs and closed (in the core too, disposing the terminals still registered) by the last tab that lets go.
#include "velmora/ui/models/terminal_connections.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "session_test_support.hpp"
#include "velmora/ui/models/terminal_model.hpp"

namespace velmora::ui::models {
namespace {

class TerminalConnectionsTest : public testing::SessionFixture {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/sh", 1);
    SessionFixture::SetUp();
    manager = std::make_unique<TerminalConnectionManager>(
        registry, TerminalConnectionManager::Hooks{
                      .open =
                          [this](const std::string& peer, const TerminalConnectParams& params) {
                            auto connection = FFI::create(context);
                            StartOptions options{.isTerminal = true};
                            options.password = params.password;
                            options.forceRelay = params.forceRelay;
                            connection->start(peer, options);
                            opened.push_back(peer);
                            return connection;
                          },
                      .close =
                          [this](std::shared_ptr<FFI> connection) {
                            closed.push_back(connection->id());
                            context.run([](std::shared_ptr<FFI> held) -> runtime::Task<void> {
                              co_await held->close(true);
                            }(std::move(connection)));
                          },
                      .log = [this](const std::string& line) { log.push_back(line); },
                  });
  }
  void TearDown() override {
    manager.reset();
    settle();
    SessionFixture::TearDown();
  }
  bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

  std::unique_ptr<TerminalConnectionManager> manager;
  std::vector<std::string> opened;
  std::vector<std::string> closed;
};

TEST_F(TerminalConnectionsTest, APeersTabsShareOneConnectionUntilTheLastLetsGo) {
  std::shared_ptr<FFI> first = manager->getConnection("p", {.password = std::string("pw")});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->connType(), ConnType::terminal);
  EXPECT_EQ(registry.find<FFI>("terminal_p"), first);
  EXPECT_TRUE(logged("[TerminalConnectionManager] Creating new terminal connection for peer p"));
  EXPECT_TRUE(logged("[TerminalConnectionManager] New connection created. Total connections: 1"));
  std::shared_ptr<FFI> second = manager->getConnection("p");
  EXPECT_EQ(second, first);
  EXPECT_TRUE(logged("[TerminalConnectionManager] Reusing existing connection for peer p. Reference count: 2"));
  std::shared_ptr<FFI> other = manager->getConnection("q");
  EXPECT_NE(other, first);
  EXPECT_EQ(opened, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(manager->getTerminalCount("p"), 2);
  EXPECT_EQ(manager->getTerminalCount("q"), 1);
  EXPECT_EQ(manager->getTerminalCount("nobody"), 0);

  // A terminal of the peer still registered when the connection closes is disposed with it.
  auto terminal = TerminalModel::create(*first, 1);
  const std::size_t session_closes = calls("session_close");
  manager->releaseConnection("p");
  EXPECT_TRUE(manager->hasConnection("p"));
  EXPECT_EQ(manager->getTerminalCount("p"), 1);
  EXPECT_TRUE(logged("[TerminalConnectionManager] Connection still in use. New ref count: 1"));
  EXPECT_TRUE(closed.empty());
  manager->releaseConnection("p");
  settle();
  EXPECT_EQ(closed, (std::vector<std::string>{"p"}));
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(calls("session_close"), session_closes + 1);
  EXPECT_EQ(first->terminalModel(1), nullptr);
  EXPECT_FALSE(manager->hasConnection("p"));
  EXPECT_EQ(manager->getExistingConnection("p"), nullptr);
  EXPECT_EQ(manager->getTerminalCount("p"), 0);
  EXPECT_EQ(registry.find<FFI>("terminal_p"), nullptr);
  EXPECT_TRUE(logged("[TerminalConnectionManager] Closing connection for peer p (last reference)"));
  // A release more than there were takes nothing else with it.
  manager->releaseConnection("p");
  EXPECT_TRUE(manager->hasConnection("q"));
  EXPECT_EQ(closed.size(), 1u);
}

// A connection that closed by itself (its session ended) is replaced by a new one whose count starts again at 1.
TEST_F(TerminalConnectionsTest, AClosedConnectionIsReplacedWithItsCountRestarted) {
  std::shared_ptr<FFI> first = manager->getConnection("p");
  (void)manager->getConnection("p");
  context.run([](std::shared_ptr<FFI> held) -> runtime::Task<void> { co_await held->close(true); }(first));
  settle();
  EXPECT_FALSE(manager->hasConnection("p"));
  EXPECT_EQ(manager->getExistingConnection("p"), first);  // still there, closed
  std::shared_ptr<FFI> fresh = manager->getConnection("p");
  EXPECT_NE(fresh, first);
  EXPECT_FALSE(fresh->closed());
  EXPECT_EQ(manager->getTerminalCount("p"), 1);
  EXPECT_EQ(registry.find<FFI>("terminal_p"), fresh);
  // The window's end closes what is still held.
  manager.reset();
  settle();
  EXPECT_TRUE(fresh->closed());
  EXPECT_EQ(registry.find<FFI>("terminal_p"), nullptr);
}

}  // namespace
}  // namespace velmora::ui::models

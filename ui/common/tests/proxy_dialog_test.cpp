// The network settings' proxy dialog against the stand-in core: what it opens with, what OK stores (and never
// logs), a refused address keeping it open, an empty address removing the proxy, and a fixed proxy read-only.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core_dialog_fixture.hpp"
#include "velmora/ui/common/proxy_dialog.hpp"
#include "velmora/ui/runtime/task_util.hpp"

namespace velmora::ui::common::testing {
namespace {

using nlohmann::json;

class ProxyDialogTest : public CoreDialogFixture {
 protected:
  void open() {
    auto shown = changeSocks5Proxy(env, manager);
    // The dialog's task is not awaited here, because the test itself has to press the buttons that
    // end it.
    runtime::start_detached(std::move(shown));
    settle();
    // A failed ASSERT in a helper returns from the helper only; the calling test goes on.
    ASSERT_NE(manager.top(), nullptr) << "the dialog did not open";
  }
  // The field is looked up again at every use, so no node pointer is kept across a rebuild or a
  // second opening.
  const FieldNode* field(const std::string& label) { return find_field(top(), label); }
  void type(const std::string& label, const std::string& text) {
    const FieldNode* f = field(label);
    ASSERT_NE(f, nullptr) << label;
    f->controller->setText(text);
  }
  std::vector<std::string> stored() {
    auto socks = impl->mainGetSocks();
    // The marker keeps a failed read apart from an empty list, which is what the tests take to
    // mean that no proxy is stored.
    return await(socks).value_or(std::vector<std::string>{"<failed>"});
  }
  bool logged(const std::string& part) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

TEST_F(ProxyDialogTest, OkStoresWhatWasTypedAndTheDialogOpensWithIt) {
  open();
  EXPECT_EQ(field("Server")->controller->text(), "");
  EXPECT_TRUE(field("Password:")->obscured);
  type("Server", " socks5://127.0.0.1:1080 ");
  type("Username:", "ada");
  type("Password:", " keep my spaces ");
  press("OK");
  EXPECT_EQ(manager.top(), nullptr) << "closed after the store";
  EXPECT_EQ(stored(), (std::vector<std::string>{"socks5://127.0.0.1:1080", "ada", " keep my spaces "}))
      << "the address and user name are trimmed, the password never";
  EXPECT_FALSE(logged("keep my spaces"));
  EXPECT_EQ(backdoor->call_log().dump().find("keep my spaces"), std::string::npos) << "nor in the core's call log";
  open();
  EXPECT_EQ(field("Server")->controller->text(), "socks5://127.0.0.1:1080");
  EXPECT_EQ(field("Username:")->controller->text(), "ada");
  press("Cancel");
  EXPECT_EQ(manager.top(), nullptr);
}

TEST_F(ProxyDialogTest, ARefusedAddressKeepsTheDialogOpenAndAnEmptyOneRemovesTheProxy) {
  backdoor->script("main_test_if_valid_server", json{{"result", "Invalid server"}, {"times", 1}});
  open();
  type("Server", "nowhere:99999");
  press("OK");
  ASSERT_NE(manager.top(), nullptr) << "still open";
  // The core's text appears as the error of the address field, and the dialog stays open for
  // another try.
  EXPECT_EQ(field("Server")->error, "Invalid server");
  EXPECT_EQ(stored(), std::vector<std::string>{}) << "nothing stored";
  type("Server", "127.0.0.1:1080");
  press("OK");
  EXPECT_EQ(manager.top(), nullptr);
  EXPECT_EQ(stored().at(0), "127.0.0.1:1080");
  // This opening starts with the address just stored, so clearing the field is a real change from
  // a set proxy to none.
  open();
  type("Server", "");
  press("OK");
  EXPECT_EQ(stored(), std::vector<std::string>{}) << "an empty address removes the proxy";
}

TEST_F(ProxyDialogTest, AFixedProxyIsShownReadOnlyWithCancelAlone) {
  // The option has to be fixed before the dialog opens, as open() is what builds the fields that
  // are checked.
  backdoor->parlane_test_fix_option("proxy-url", "socks5://10.0.0.1:1080");
  open();
  EXPECT_FALSE(field("Server")->enabled);
  EXPECT_FALSE(field("Username:")->enabled);
  EXPECT_FALSE(field("Password:")->enabled);
  // OK is left out entirely rather than shown disabled, so the lookup finds no button at all.
  EXPECT_EQ(find_button(top(), "OK"), nullptr);
  EXPECT_NE(find_button(top(), "Cancel"), nullptr);
}

}  // namespace
}  // namespace velmora::ui::common::testing

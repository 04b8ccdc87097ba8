// The port whitelist parser: accepted forms, each error message with its cause, and all-or-nothing results.
#include <gtest/gtest.h>

#include "tarnwick/instance/port_list.hpp"

namespace tarnwick::instance {
namespace {

// Single ports come back as the parsed number's plain digits, so "+080" gives "80" and "007" gives
// "7"; ranges keep their text, so "+10-20" still has its plus. Order and repeats are kept.
TEST(PortList, AcceptedEntriesAreNormalisedOrKept) {
  EXPECT_EQ(parse_port_list({}).value(), std::vector<std::string>{});
  EXPECT_EQ(parse_port_list({"80", "+080", "0", "65535", "1000-2000", "80-80", "+10-20", "0-65535", "007"}).value(),
            (std::vector<std::string>{"80", "80", "0", "65535", "1000-2000", "80-80", "+10-20", "0-65535", "7"}));
}

TEST(PortList, FirstInvalidEntryFailsTheListWithItsMessageAndCause) {
  struct Case {
    std::vector<std::string> input;
    std::string message;
    // Empty where the entry's shape or order is refused, as for "1-2-3" or "2000-1000"; a number
    // that fails to parse leaves one cause.
    std::vector<std::string> chain;  // the causes below the message
  };
  // A hyphen makes an entry a range, so "-80" is reported as a range with an empty start, not as a
  // negative number.
  const std::vector<Case> cases = {
      {{"65536"}, "Invalid port number: 65536", {"number too large to fit in target type"}},
      {{"+"}, "Invalid port number: +", {"invalid digit found in string"}},
      {{""}, "Invalid port number: ", {"cannot parse integer from empty string"}},
      {{" 80"}, "Invalid port number:  80", {"invalid digit found in string"}},
      {{"2000-1000"}, "Start port must be <= end port in range: 2000-1000", {}},
      {{"-80"}, "Invalid start port in range: -80", {"cannot parse integer from empty string"}},
      {{"80-"}, "Invalid end port in range: 80-", {"cannot parse integer from empty string"}},
      {{"1-2-3"}, "Invalid port range format: 1-2-3", {}},
      {{"a-2"}, "Invalid start port in range: a-2", {"invalid digit found in string"}},
      {{"1-70000"}, "Invalid end port in range: 1-70000", {"number too large to fit in target type"}},
      {{"80", "x", "90", "1-2-3"}, "Invalid port number: x", {"invalid digit found in string"}},
  };
  for (const auto& c : cases) {
    auto r = parse_port_list(c.input);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    auto chain = r.error().chain();
    // Stops here on an empty chain, since front() and begin() + 1 below need an element.
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain.front(), c.message);
    // The chain repeats the message first, so only what follows it is compared.
    EXPECT_EQ(std::vector<std::string>(chain.begin() + 1, chain.end()), c.chain) << c.message;
  }
}

}  // namespace
}  // namespace tarnwick::instance

#include <gtest/gtest.h>

#include <miniupnpc/upnpcommands.h>

#include <string>
#include <vector>

#include "tarnwick/upnp/igd_client.hpp"

namespace tarnwick::upnp {
namespace {

// The library's result codes as the orchestration sees them: only the five specific refusals skip the same-port
// attempt; every other UPnP code and every failure of the library's own is a request failure.
TEST(IgdClient, ResultCodesSplitIntoRefusalsAndRequestFailures) {
  struct Case {
    int code;
    bool refusal;
    std::string message;
  };
  const std::vector<Case> cases{
      {606, true, "upnp error 606: action not authorized"},
      {718, true, "upnp error 718: external port in use"},
      {725, true, "upnp error 725: only permanent leases supported"},
      {728, true, "upnp error 728: no free port mappings"},
      {732, true, "upnp error 732: internal port must not be 0"},
      {401, false, "upnp error 401: Invalid Action"},
      {402, false, "upnp error 402: Invalid Args"},
      {501, false, "upnp error 501: Action Failed"},
      {724, false, "upnp error 724: SamePortValuesRequired"},
      {999, false, "upnp error 999: UnknownError"},
      {UPNPCOMMAND_HTTP_ERROR, false, "no valid http answer"},
      {UPNPCOMMAND_INVALID_RESPONSE, false, "unreadable answer: invalid response"},
      {UPNPCOMMAND_INVALID_ARGS, false, "request failed: invalid arguments"},
      {UPNPCOMMAND_UNKNOWN_ERROR, false, "request failed: unknown error -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto error = igd_error_from_code(c.code);
    EXPECT_EQ(error.refusal(), c.refusal);
    EXPECT_EQ(error.message(), c.message);
  }
  EXPECT_FALSE(IgdError(IgdError::Kind::NoGateway).refusal());
  EXPECT_EQ(IgdError(IgdError::Kind::NoGateway).message(), "no internet gateway device answered");
}

}  // namespace
}  // namespace tarnwick::upnp

#include <gtest/gtest.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/common/error_enums.hpp"

namespace tarnwick::common {
namespace {

TEST(ErrorEnumsTest, TunnelErrorTexts) {
  const std::vector<std::pair<TunnelError, std::string>> cases = {
      {TunnelError::InvalidPacket{"short"}, "invalid packet. msg: short"},
      {TunnelError::ExceedMaxPacketSize{2048, 4096}, "exceed max packet size. max: 2048, input: 4096"},
      {TunnelError::InvalidProtocol{"sctp"}, "invalid protocol: sctp"},
      {TunnelError::InvalidAddr{"x"}, "invalid addr: x"},
      {TunnelError::InternalError{"boom"}, "internal error boom"},
      {TunnelError::ConnIdNotMatch{7, 9}, "conn id not match, expect: 7, actual: 9"},
      {TunnelError::BufferFull{}, "buffer full"},
      {TunnelError::Timeout{}, "timeout"},
      {TunnelError::DynamicError{error_from_static_text("top")}, "anyhow error: top"},
      {TunnelError::Shutdown{}, "shutdown"},
      {TunnelError::NoDnsRecordFound{IpVersion::V4}, "no dns record found"},
      {TunnelError::NoDnsRecordFound{IpVersion::V6}, "no dns record found"},
      {TunnelError::NoDnsRecordFound{IpVersion::Both}, "no dns record found"},
      {TunnelError::TunError{"no device"}, "tunnel error: no device"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  auto io = std::make_error_code(std::errc::connection_reset);
  EXPECT_EQ(TunnelError(TunnelError::IOError{io}).message(), "io error: " + io.message());
}

TEST(ErrorEnumsTest, CommonErrorTexts) {
  const std::vector<std::pair<CommonError, std::string>> cases = {
      {CommonError::IOError{std::make_error_code(std::errc::broken_pipe)}, "io error"},
      {CommonError::TunnelError{TunnelError::ConnIdNotMatch{7, 9}},
       "tunnel error conn id not match, expect: 7, actual: 9"},
      {CommonError::PeerNoConnectionError{12}, "Peer has no conn, PeerId: 12"},
      {CommonError::RouteError{std::nullopt}, "RouteError: None"},
      {CommonError::RouteError{"no \"route\" \\ here"}, "RouteError: Some(\"no \\\"route\\\" \\\\ here\")"},
      {CommonError::NotFound{}, "Not found"},
      {CommonError::InvalidUrl{"x"}, "Invalid Url: x"},
      {CommonError::ShellCommandError{"x"}, "Shell Command error: x"},
      {CommonError::RpcConnectError{"x"}, "Rpc connect error: x"},
      {CommonError::Timeout{}, "Timeout error: deadline has elapsed"},
      {CommonError::UrlInBlacklist{}, "url in blacklist"},
      {CommonError::Unknown{}, "unknown data store error"},
      {CommonError::DynamicError{error_from_static_text("top")}, "anyhow error: top"},
      {CommonError::WaitRespError{"x"}, "wait resp error: x"},
      {CommonError::MessageDecodeError{"x"}, "message decode error: x"},
      {CommonError::SecretKeyError{"x"}, "secret key error: x"},
      {CommonError::NoiseError{NoiseFailure{"bad tag"}}, "noise protocol error: bad tag"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(ErrorEnumsTest, DebugForms) {
  EXPECT_EQ(CommonError(CommonError::NotFound{}).debug(), "NotFound");
  EXPECT_EQ(CommonError(CommonError::UrlInBlacklist{}).debug(), "UrlInBlacklist");
  EXPECT_EQ(CommonError(CommonError::Unknown{}).debug(), "Unknown");
  EXPECT_EQ(TunnelError(TunnelError::BufferFull{}).debug(), "BufferFull");
  EXPECT_EQ(TunnelError(TunnelError::Shutdown{}).debug(), "Shutdown");
  EXPECT_EQ(TunnelError(TunnelError::NoDnsRecordFound{IpVersion::V6}).debug(), "NoDnsRecordFound(V6)");
  EXPECT_EQ(TunnelError(TunnelError::Timeout{}).debug(), "Timeout(Elapsed(()))");
  EXPECT_EQ(CommonError(CommonError::Timeout{}).debug(), "Timeout(Elapsed(()))");
  EXPECT_EQ(CommonError(CommonError::RouteError{std::nullopt}).debug(), "RouteError(None)");
  EXPECT_EQ(CommonError(CommonError::RouteError{"a"}).debug(), "RouteError(Some(\"a\"))");
  EXPECT_EQ(CommonError(CommonError::PeerNoConnectionError{3}).debug(), "PeerNoConnectionError(3)");
  EXPECT_EQ(TunnelError(TunnelError::ExceedMaxPacketSize{1, 2}).debug(), "ExceedMaxPacketSize(1, 2)");
  EXPECT_EQ(CommonError(CommonError::InvalidUrl{"a\"b"}).debug(), "InvalidUrl(\"a\\\"b\")");
  EXPECT_EQ(CommonError(CommonError::TunnelError{TunnelError::ConnIdNotMatch{7, 9}}).debug(),
            "TunnelError(ConnIdNotMatch(7, 9))");
  EXPECT_EQ(CommonError(CommonError::TunnelError{TunnelError::ConnIdNotMatch{7, 9}}).debug(true),
            "TunnelError(\n    ConnIdNotMatch(\n        7,\n        9,\n    ),\n)");
  EXPECT_EQ(CommonError(CommonError::DynamicError{error_from_static_text("top")}).debug(), "AnyhowError(top)");
  EXPECT_EQ(TunnelError(TunnelError::DynamicError{error_from_static_text("top")}).debug(), "Anyhow(top)");
}

TEST(ErrorEnumsTest, EnumerationsAreErrorSources) {
  Error wrapped = common_error_with_context(CommonError::PeerNoConnectionError{5}, "send failed");
  EXPECT_EQ(wrapped.chain(), (std::vector<std::string>{"send failed", "Peer has no conn, PeerId: 5"}));
  const CommonError* source = wrapped.find_source<CommonError>();
  ASSERT_NE(source, nullptr);
  EXPECT_NE(source->get<CommonError::PeerNoConnectionError>(), nullptr);
}

}  // namespace
}  // namespace tarnwick::common

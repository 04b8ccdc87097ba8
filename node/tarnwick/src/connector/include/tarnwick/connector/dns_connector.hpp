#pragma once
// The connector of txt:// and srv:// peer URLs: on every connect it looks the records up again, picks one peer
// URL, has the factory build its connector, connects it and returns the tunnel under an info naming the DNS URL.
//
// SRV choice: weighted by the records' priority field (not RFC 2782's order of priority, then weight): zones
// written for this node give their preferred peers the larger priority. All-zero priorities choose nothing.

#include <memory>
#include <vector>

#include "tarnwick/connector/connector_factory.hpp"
#include "tarnwick/tunnel/resolve.hpp"

namespace tarnwick::connector {

class DnsTunnelConnector final : public tunnel::TunnelConnector {
 public:
  DnsTunnelConnector(tunnel::Url url, std::shared_ptr<global_ctx::GlobalCtx> global_ctx, int depth = 0);

  boost::asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>> connect() override;
  tunnel::Url remote_url() const override { return addr_; }
  void set_bind_addrs(std::vector<tunnel::SocketAddr> addrs) override { bind_addrs_ = std::move(addrs); }
  void set_ip_version(IpVersion version) override { ip_version_ = version; }

  boost::asio::awaitable<CommonResult<ConnectorPtr>> handle_txt_record(std::string domain_name);
  boost::asio::awaitable<CommonResult<ConnectorPtr>> handle_srv_record(std::string domain_name);

  // `DnsTunnelConnector { scheme: Txt, addr: "txt://...", bind_addrs: [], global_ctx: .., ip_version: Both }`
  std::string debug() const;

 private:
  tunnel::SchemeKind scheme_;
  tunnel::Url addr_;
  std::vector<tunnel::SocketAddr> bind_addrs_;
  std::shared_ptr<global_ctx::GlobalCtx> global_ctx_;
  IpVersion ip_version_ = IpVersion::Both;
  int depth_ = 0;
};

// The weighted choice over (URL, priority) pairs: none when the total is zero.
std::optional<std::size_t> choose_by_priority(const std::vector<std::pair<std::string, std::uint64_t>>& entries,
                                              std::uint64_t draw_below_total);

}  // namespace tarnwick::connector

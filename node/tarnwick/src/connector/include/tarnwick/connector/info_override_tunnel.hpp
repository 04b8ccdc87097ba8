#pragma once
// A tunnel shown under another description: the DNS and HTTP connectors return the tunnel they reached through
// a found URL under an info that names their own URL.

#include <optional>

#include "tarnwick/tunnel/tunnel.hpp"

namespace tarnwick::connector {

class InfoOverrideTunnel final : public tunnel::Tunnel {
 public:
  InfoOverrideTunnel(tunnel::TunnelPtr inner, tunnel::TunnelInfo info) : inner_(std::move(inner)), info_(std::move(info)) {}
  std::pair<tunnel::StreamPtr, tunnel::SinkPtr> split() override { return inner_->split(); }
  std::optional<tunnel::TunnelInfo> info() const override { return info_; }

 private:
  tunnel::TunnelPtr inner_;
  tunnel::TunnelInfo info_;
};

// "<scheme>-<inner type>", the inner local address, `remote` as the remote address, and the inner resolved
// remote address (its remote address when it has none).
tunnel::TunnelInfo override_info(const std::string& scheme, const tunnel::Url& remote,
                                 const std::optional<tunnel::TunnelInfo>& inner);

}  // namespace tarnwick::connector

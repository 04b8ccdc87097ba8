#pragma once
// The management service of an admin node's credentials: mint (or hand back) a credential key pair, revoke one,
// list the unexpired ones. Minting and revoking need the network secret; listing does not. The store is the
// instance's credential manager; its file is rewritten after every new key pair and every revocation.
//
// The service holds the instance's context only weakly: once the instance is gone every call fails with
// "tarnwick::peers::peer_manager::PeerManager not available".

#include <memory>

#include "tarnwick/global_ctx/global_ctx.hpp"
#include "tarnwick/proto/messages.hpp"
#include "api_instance.svc.hpp"

namespace tarnwick::peers {

class CredentialManageService final : public api::instance::CredentialManageRpc {
 public:
  explicit CredentialManageService(std::weak_ptr<global_ctx::GlobalCtx> ctx) : ctx_(std::move(ctx)) {}

  proto::RpcTask<api::instance::GenerateCredentialResponse> generate_credential(
      proto::BaseController controller, api::instance::GenerateCredentialRequest request) override;
  proto::RpcTask<api::instance::RevokeCredentialResponse> revoke_credential(
      proto::BaseController controller, api::instance::RevokeCredentialRequest request) override;
  proto::RpcTask<api::instance::ListCredentialsResponse> list_credentials(
      proto::BaseController controller, api::instance::ListCredentialsRequest request) override;

 private:
  std::weak_ptr<global_ctx::GlobalCtx> ctx_;
};

}  // namespace tarnwick::peers

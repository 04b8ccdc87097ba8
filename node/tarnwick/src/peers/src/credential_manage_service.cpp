#include "tarnwick/peers/credential_manage_service.hpp"

#include <sodium.h>

#include "tarnwick/common/error_constructors.hpp"
#include "tarnwick/credential_manager/credential_manager.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/base/trim.hpp"

namespace tarnwick::peers {

namespace {

proto::RpcError failure(std::string_view text) { return proto::RpcError::execution(std::string(text)); }

proto::RpcError unavailable() { return proto::RpcError::execution(common::peer_manager_unavailable_error().message()); }

struct MintedPair {
  std::string pubkey;
  std::string secret;
};

MintedPair mint_key_pair() {
  std::array<std::uint8_t, 32> drawn;
  randombytes_buf(drawn.data(), drawn.size());
  std::array<std::uint8_t, 32> clamped = drawn;
  clamped[0] &= 0xF8;
  clamped[31] &= 0x3F;
  clamped[31] |= 0x40;
  std::array<std::uint8_t, 32> pub;
  crypto_scalarmult_base(pub.data(), clamped.data());
  MintedPair out{velmora::base64_encode(pub), velmora::base64_encode(drawn)};
  sodium_memzero(drawn.data(), drawn.size());
  sodium_memzero(clamped.data(), clamped.size());
  return out;
}

}  // namespace

proto::RpcTask<api::instance::GenerateCredentialResponse> CredentialManageService::generate_credential(
    proto::BaseController, api::instance::GenerateCredentialRequest request) {
  auto ctx = ctx_.lock();
  if (!ctx) co_return velmora::err(unavailable());
  if (!ctx->config().get_network_identity().network_secret) {
    co_return velmora::err(failure("only admin nodes (with network_secret) can generate credentials"));
  }
  if (request.ttl_seconds() <= 0) co_return velmora::err(failure("ttl_seconds must be positive"));
  auto& store = *ctx->credential_manager();
  std::optional<std::string> requested;
  if (request.has_credential_id()) {
    std::string trimmed(velmora::trim_unicode_whitespace(request.credential_id()));
    if (!trimmed.empty()) requested = std::move(trimmed);
  }
  const std::string id = requested ? *requested : common::to_string(common::Uuid::new_v4());
  const std::int64_t now = ctx->unix_now();
  // One hold of the store from the look-up to the insert: two requests for one id must not both mint, or the
  // first caller would hold a secret whose entry the second replaced.
  std::optional<std::string> existing;
  MintedPair pair;
  store.update([&](credential_manager::CredentialMap& map) {
    if (requested) {
      auto it = map.find(id);
      if (it != map.end() && !it->second.secret.empty()) {
        existing = it->second.secret;
        return;
      }
    }
    pair = mint_key_pair();
    credential_manager::CredentialEntry entry;
    entry.pubkey = pair.pubkey;
    entry.secret = pair.secret;
    entry.groups.assign(request.groups().begin(), request.groups().end());
    entry.allow_relay = request.allow_relay();
    entry.allowed_proxy_cidrs.assign(request.allowed_proxy_cidrs().begin(), request.allowed_proxy_cidrs().end());
    entry.reusable = request.has_reusable() ? request.reusable() : true;
    entry.created_at_unix = now;
    // Saturates rather than wrapping into the past.
    entry.expiry_unix = request.ttl_seconds() > INT64_MAX - now ? INT64_MAX : now + request.ttl_seconds();
    map.insert_or_assign(id, std::move(entry));
  });
  if (existing) {
    ctx->issue_event(global_ctx::event::CredentialChanged{});
    api::instance::GenerateCredentialResponse response;
    response.set_credential_id(id);
    response.set_credential_secret(*existing);
    co_return response;
  }
  store.save_to_file();
  ctx->issue_event(global_ctx::event::CredentialChanged{});
  api::instance::GenerateCredentialResponse response;
  response.set_credential_id(id);
  response.set_credential_secret(pair.secret);
  sodium_memzero(pair.secret.data(), pair.secret.size());
  co_return response;
}

proto::RpcTask<api::instance::RevokeCredentialResponse> CredentialManageService::revoke_credential(
    proto::BaseController, api::instance::RevokeCredentialRequest request) {
  auto ctx = ctx_.lock();
  if (!ctx) co_return velmora::err(unavailable());
  if (!ctx->config().get_network_identity().network_secret) {
    co_return velmora::err(failure("only admin nodes (with network_secret) can revoke credentials"));
  }
  auto& store = *ctx->credential_manager();
  const bool removed = store.remove(request.credential_id());
  if (removed) {
    store.save_to_file();
    ctx->issue_event(global_ctx::event::CredentialChanged{});
  }
  api::instance::RevokeCredentialResponse response;
  response.set_success(removed);
  co_return response;
}

proto::RpcTask<api::instance::ListCredentialsResponse> CredentialManageService::list_credentials(
    proto::BaseController, api::instance::ListCredentialsRequest) {
  auto ctx = ctx_.lock();
  if (!ctx) co_return velmora::err(unavailable());
  api::instance::ListCredentialsResponse response;
  for (const auto& [id, entry] : ctx->credential_manager()->unexpired(ctx->unix_now())) {
    auto* info = response.add_credentials();
    info->set_credential_id(id);
    for (const auto& g : entry.groups) info->add_groups(g);
    info->set_allow_relay(entry.allow_relay);
    info->set_expiry_unix(entry.expiry_unix);
    for (const auto& c : entry.allowed_proxy_cidrs) info->add_allowed_proxy_cidrs(c);
    info->set_reusable(entry.reusable);
  }
  co_return response;
}

}  // namespace tarnwick::peers

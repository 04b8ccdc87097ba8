#include "service/rvks_http/switch_grant.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <limits>
#include <thread>

#include "service/common/server_addresses.hpp"
#include "service/config/config.hpp"
#include "service/rvks_http/tls_fallback.hpp"
#include "velmora/base/base64.hpp"
#include "velmora/log/log.hpp"

#ifndef VELMORA_SWITCH_VERIFIER_LABEL
#error "VELMORA_SWITCH_VERIFIER_LABEL and VELMORA_SWITCH_SIGNATURE_LABEL come from the build"
#endif

namespace service::rvks_http {

namespace {

constexpr std::string_view kTarget = "service::rvks_http";
constexpr std::string_view kVerifierLabel = VELMORA_SWITCH_VERIFIER_LABEL;
constexpr std::string_view kSignatureLabel = VELMORA_SWITCH_SIGNATURE_LABEL;
static_assert(kVerifierLabel.size() == 21 && kSignatureLabel.size() == 12, "labels shared with the API server");

std::string sha256_base64(std::string_view bytes) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return velmora::base64_encode(digest);
}

std::string with_zero(std::string_view label) { return std::string(label) + std::string(1, '\0'); }

std::string timestamp_now(velmora::async::Clock& clock) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return std::to_string(seconds < 0 ? 0 : seconds);
}

// Wipes the device key's copy whatever way the task ends.
struct WipedKey {
  velmora::Bytes bytes;
  ~WipedKey() {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  }
};

}  // namespace

std::string switch_code_verifier(std::string_view code) {
  return sha256_base64(with_zero(kVerifierLabel) + sha256_base64(code));
}

std::string switch_grant_signed_message(std::string_view id, std::string_view verifier, std::string_view timestamp) {
  std::string message = with_zero(kSignatureLabel);
  message += id;
  message.push_back('\0');
  message += verifier;
  message.push_back('\0');
  message += timestamp;
  return message;
}

std::string switch_grant_body(std::string_view id, std::string_view signature, std::string_view verifier,
                              std::string_view timestamp) {
  nlohmann::ordered_json body;
  body["id"] = std::string(id);
  body["signature"] = std::string(signature);
  body["switch_code_verifier"] = std::string(verifier);
  body["timestamp"] = std::string(timestamp);
  return body.dump();
}

GrantReply read_switch_grant_reply(std::string_view body) {
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& error) {
    return {GrantReply::Kind::NotJson, error.what(), 0};
  }
  if (!reply.is_object()) return {GrantReply::Kind::MissingAccepted, {}, 0};
  auto accepted = reply.find("accepted");
  if (accepted == reply.end() || !accepted->is_boolean()) return {GrantReply::Kind::MissingAccepted, {}, 0};
  if (accepted->get<bool>()) return {GrantReply::Kind::Accepted, {}, 0};
  auto server_time = reply.find("server_time");
  if (server_time != reply.end()) {
    if (server_time->is_number_integer()) {
      return {GrantReply::Kind::RetryWithServerTime, {}, server_time->get<std::int64_t>()};
    }
    if (server_time->is_number_unsigned() &&
        server_time->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return {GrantReply::Kind::RetryWithServerTime, {}, static_cast<std::int64_t>(server_time->get<std::uint64_t>())};
    }
  }
  return {GrantReply::Kind::Rejected, {}, 0};
}

asio::awaitable<void> register_switch_grant(std::string code, api::DirectPost direct, velmora::async::Clock& clock) {
  const std::string api = common::get_api_server(common::get_cached_option("api-server"),
                                                 common::get_cached_option("custom-rendezvous-server"));
  if (api.empty() || common::is_official_public_server(api)) co_return;
  const std::string verifier = switch_code_verifier(code);
  std::string timestamp = timestamp_now(clock);
  // Only the verifier is sent; the code goes no further than this frame.
  sodium_memzero(code.data(), code.size());
  const std::string id = config::Config::get_id();
  WipedKey secret{config::Config::get_key_pair().first};
  if (secret.bytes.size() != crypto_sign_SECRETKEYBYTES) {
    VELMORA_LOG_ERROR(kTarget, "Failed to register switch grant: no device key");
    co_return;
  }
  const std::string url = api + "/api/switch-grant";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const std::string message = switch_grant_signed_message(id, verifier, timestamp);
    std::uint8_t signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret.bytes.data());
    // Named before the co_await: GCC 12 may destroy a temporary of a co_await operand twice.
    std::string body = switch_grant_body(id, velmora::base64_encode(signature), verifier, timestamp);
    std::string no_header;
    auto posting = api::post_api_request(url, std::move(body), std::move(no_header), direct, clock);
    auto reply = co_await std::move(posting);
    if (!reply) {
      VELMORA_LOG_ERROR(kTarget, "Failed to register switch grant: {}", reply.error().message);
      co_return;
    }
    const GrantReply read = read_switch_grant_reply(*reply);
    switch (read.kind) {
      case GrantReply::Kind::Accepted:
        co_return;
      case GrantReply::Kind::NotJson:
        VELMORA_LOG_ERROR(kTarget, "Failed to register switch grant: invalid response: {}", read.detail);
        co_return;
      case GrantReply::Kind::MissingAccepted:
        VELMORA_LOG_ERROR(kTarget, "Failed to register switch grant: missing accepted response");
        co_return;
      case GrantReply::Kind::Rejected:
        VELMORA_LOG_ERROR(kTarget, "Failed to register switch grant: rejected by server");
        co_return;
      case GrantReply::Kind::RetryWithServerTime:
        if (attempt == 2) {
          VELMORA_LOG_ERROR(kTarget, "Failed to register switch grant after retrying with server time");
          co_return;
        }
        VELMORA_LOG_WARN(kTarget, "Switch grant timestamp rejected, retrying with server time");
        timestamp = std::to_string(read.server_time);
        break;
    }
  }
}

void spawn_switch_grant_registration(std::string code) {
  std::thread([code = std::move(code)]() mutable {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, register_switch_grant(std::move(code), post_request_direct), boost::asio::detached);
    io.run();
  }).detach();
}

}  // namespace service::rvks_http

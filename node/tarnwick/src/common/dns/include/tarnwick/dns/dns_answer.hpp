#pragma once
// Decoders of raw DNS answers (the bytes a name server sent back) into the records the node reads: addresses
// (A and AAAA), TXT records and SRV records. They read outside input and never trust its lengths.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "velmora/base/result.hpp"

namespace tarnwick::dns {

// A resolver failure: the c-ares status and its text.
struct DnsError {
  int status = 0;
  std::string text;
  std::string message() const { return text; }
};

// The record types the node asks for.
enum class RecordType : std::uint16_t { A = 1, Txt = 16, Aaaa = 28, Srv = 33 };

struct TxtRecord {
  // The character-strings of one record, in order (a record may hold several).
  std::vector<std::string> strings;
};

struct SrvRecord {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  // The target as a fully qualified name, with its trailing dot ("peer.example.").
  std::string target;
};

velmora::Result<std::vector<boost::asio::ip::address>, DnsError> parse_address_answer(
    std::span<const std::uint8_t> answer, RecordType type);
velmora::Result<std::vector<TxtRecord>, DnsError> parse_txt_answer(std::span<const std::uint8_t> answer);
velmora::Result<std::vector<SrvRecord>, DnsError> parse_srv_answer(std::span<const std::uint8_t> answer);

// `SrvRecord { priority: 10, weight: 5, port: 11010, target: "peer.example." }`
std::string debug_string(const SrvRecord& record);

}  // namespace tarnwick::dns

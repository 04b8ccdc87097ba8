#pragma once

// The value kinds of the node's options: how many values one occurrence takes, what a value must look like, and
// the record field type it is read into.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/core/command_line.hpp"
#include "velmora/net/ip_addr.hpp"
#include "velmora/net/ip_network.hpp"
#include "velmora/net/url.hpp"

namespace tarnwick::core {

enum class EncryptionAlgorithm { Xor, AesGcm, Aes256Gcm };
std::string_view to_string(EncryptionAlgorithm algorithm);  // "xor", "aes-gcm", "aes-256-gcm"

enum class CompletionShell { Bash, Elvish, Fish, Powershell, Zsh, Nu };
std::string_view to_string(CompletionShell shell);  // "bash", ..., "nu"

using IpNetwork = std::variant<velmora::net::Ipv4Network, velmora::net::Ipv6Network>;
std::string to_string(const IpNetwork& network);

// Value checks shared by the kinds (the reason text, or nothing when accepted).
std::optional<std::string> check_unsigned(std::string_view text, std::uint64_t max);
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
std::optional<std::string> check_bool(std::string_view text);
std::optional<IpNetwork> parse_ip_network(std::string_view text);

namespace kind {

// Each kind sets up the option's arity, repetition, comma splitting and check, and reads its field.
struct Text {
  using type = std::optional<std::string>;
  static void describe(OptionSpec& spec);
  static type read(const Match* match);
};
struct Path : Text {  // like a text, but any bytes: a file name need not be UTF-8
  static void describe(OptionSpec& spec);
};

struct Switch {  // no value means true; else "true" or "false"
  using type = std::optional<bool>;
  static void describe(OptionSpec& spec);
  static type read(const Match* match);
};
struct SwitchValue : Switch {  // exactly one value, "true" or "false"
  static void describe(OptionSpec& spec);
};
struct Flag {  // no value; given means true
  using type = bool;
  static void describe(OptionSpec& spec);
  static type read(const Match* match);
};

template <class T>
struct Unsigned {
  using type = std::optional<T>;
  static void describe(OptionSpec& spec);
  static type read(const Match* match);
};
using U16 = Unsigned<std::uint16_t>;
using U32 = Unsigned<std::uint32_t>;
using U64 = Unsigned<std::uint64_t>;
using Usize = Unsigned<std::size_t>;

struct Algorithm {
  using type = std::optional<EncryptionAlgorithm>;
  static void describe(OptionSpec& spec);
  static type read(const Match* match);
};
struct Shell {
  using type = std::optional<CompletionShell>;
  static void describe(OptionSpec& spec);
  static type read(const Match* match);
};

struct ListAny {  // 0+ words an occurrence, repeatable, comma-split; absent is empty
  using type = std::vector<std::string>;
  static void describe(OptionSpec& spec);
  static type read(const Match* match);
};
struct ListOne : ListAny {  // one word an occurrence
  static void describe(OptionSpec& spec);
};
struct OptionalListAny {  // like ListAny, but absent stays absent
  using type = std::optional<std::vector<std::string>>;
  static void describe(OptionSpec& spec);
  static type read(const Match* match);
};
struct OptionalPathsSome : OptionalListAny {  // 1+ words an occurrence
  static void describe(OptionSpec& spec);
};
struct Addresses {  // 0+ words, each piece an IP address
  using type = std::vector<velmora::net::IpAddr>;
  static void describe(OptionSpec& spec);
  static type read(const Match* match);
};
struct Urls {  // 1+ words, each piece an absolute URL
  using type = std::vector<velmora::net::Url>;
  static void describe(OptionSpec& spec);
  static type read(const Match* match);
};
struct OptionalNetworks {  // one word an occurrence, each piece an IP network; absent stays absent
  using type = std::optional<std::vector<IpNetwork>>;
  static void describe(OptionSpec& spec);
  static type read(const Match* match);
};

}  // namespace kind
}  // namespace tarnwick::core

#include "tarnwick/core/option_kinds.hpp"

#include <array>
#include <limits>

namespace tarnwick::core {
namespace {

constexpr std::array<std::string_view, 3> kAlgorithmNames = {"xor", "aes-gcm", "aes-256-gcm"};
constexpr std::array<std::string_view, 6> kShellNames = {"bash", "elvish", "fish", "powershell", "zsh", "nu"};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return i;
  }
  return std::nullopt;
}

template <std::size_t N>
void one_of(OptionSpec& spec, const std::array<std::string_view, N>& names) {
  spec.arity = Arity::One;
  for (std::string_view name : names) spec.possible_values.emplace_back(name);
  spec.check = [&names](std::string_view text) -> std::optional<std::string> {
    if (index_of(names, text)) return std::nullopt;
    std::string reason = "possible values: ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i != 0) reason += ", ";
      reason += names[i];
    }
    return reason;
  };
}

std::vector<std::string> values_or_empty(const Match* match) {
  return match == nullptr ? std::vector<std::string>{} : match->values;
}

std::optional<bool> read_bool(const Match* match) {
  if (match == nullptr || match->values.empty()) return std::nullopt;
  return match->values.back() == "true";
}

}  // namespace

std::string_view to_string(EncryptionAlgorithm algorithm) { return kAlgorithmNames[static_cast<int>(algorithm)]; }
std::string_view to_string(CompletionShell shell) { return kShellNames[static_cast<int>(shell)]; }

std::string to_string(const IpNetwork& network) {
  return std::visit([](const auto& n) { return velmora::net::to_string(n); }, network);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> check_unsigned(std::string_view text, std::uint64_t max) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return "cannot parse integer from empty string";
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  if (!parse_unsigned(text, max)) return "number too large to fit in target type";
  return std::nullopt;
}

std::optional<std::string> check_bool(std::string_view text) {
  if (text == "true" || text == "false") return std::nullopt;
  return "possible values: true, false";
}

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  const std::string_view address = text.substr(0, text.find('/'));
  if (address.find(':') != std::string_view::npos) {
    auto v6 = velmora::net::parse_ipv6_network(text);
    if (!v6) return std::nullopt;
    return IpNetwork(*v6);
  }
  auto v4 = velmora::net::parse_ipv4_network(text);
  if (!v4) return std::nullopt;
  return IpNetwork(*v4);
}

namespace kind {

void Text::describe(OptionSpec& spec) { spec.arity = Arity::One; }
Text::type Text::read(const Match* match) {
  if (match == nullptr || match->values.empty()) return std::nullopt;
  return match->values.back();
}

void Path::describe(OptionSpec& spec) {
  Text::describe(spec);
  spec.any_bytes = true;
}

void Switch::describe(OptionSpec& spec) {
  spec.arity = Arity::OptionalValue;
  spec.possible_values = {"true", "false"};
  spec.check = check_bool;
}
Switch::type Switch::read(const Match* match) { return read_bool(match); }
void SwitchValue::describe(OptionSpec& spec) {
  Switch::describe(spec);
  spec.arity = Arity::One;
}

void Flag::describe(OptionSpec& spec) {
  spec.arity = Arity::Flag;
  spec.check = check_bool;  // a twin must read "true" or "false"
}
Flag::type Flag::read(const Match* match) { return read_bool(match).value_or(false); }

template <class T>
void Unsigned<T>::describe(OptionSpec& spec) {
  spec.arity = Arity::One;
  spec.check = [](std::string_view text) { return check_unsigned(text, std::numeric_limits<T>::max()); };
}
template <class T>
typename Unsigned<T>::type Unsigned<T>::read(const Match* match) {
  if (match == nullptr || match->values.empty()) return std::nullopt;
  auto value = parse_unsigned(match->values.back(), std::numeric_limits<T>::max());
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}
template struct Unsigned<std::uint16_t>;
template struct Unsigned<std::uint32_t>;
template struct Unsigned<std::uint64_t>;

void Algorithm::describe(OptionSpec& spec) { one_of(spec, kAlgorithmNames); }
Algorithm::type Algorithm::read(const Match* match) {
  if (match == nullptr || match->values.empty()) return std::nullopt;
  auto index = index_of(kAlgorithmNames, match->values.back());
  if (!index) return std::nullopt;
  return static_cast<EncryptionAlgorithm>(*index);
}

void Shell::describe(OptionSpec& spec) { one_of(spec, kShellNames); }
Shell::type Shell::read(const Match* match) {
  if (match == nullptr || match->values.empty()) return std::nullopt;
  auto index = index_of(kShellNames, match->values.back());
  if (!index) return std::nullopt;
  return static_cast<CompletionShell>(*index);
}

void ListAny::describe(OptionSpec& spec) {
  spec.arity = Arity::ZeroOrMore;
  spec.repeatable = true;
  spec.split_commas = true;
}
ListAny::type ListAny::read(const Match* match) { return values_or_empty(match); }
void ListOne::describe(OptionSpec& spec) {
  ListAny::describe(spec);
  spec.arity = Arity::One;
}

void OptionalListAny::describe(OptionSpec& spec) { ListAny::describe(spec); }
OptionalListAny::type OptionalListAny::read(const Match* match) {
  if (match == nullptr) return std::nullopt;
  return match->values;
}
void OptionalPathsSome::describe(OptionSpec& spec) {
  ListAny::describe(spec);
  spec.arity = Arity::OneOrMore;
  spec.any_bytes = true;
}

void Addresses::describe(OptionSpec& spec) {
  ListAny::describe(spec);
  spec.check = [](std::string_view text) -> std::optional<std::string> {
    auto address = velmora::net::parse_ip_addr(text);
    if (!address) return address.error().message();
    return std::nullopt;
  };
}
Addresses::type Addresses::read(const Match* match) {
  type addresses;
  for (const std::string& text : values_or_empty(match)) {
    if (auto address = velmora::net::parse_ip_addr(text)) addresses.push_back(*address);
  }
  return addresses;
}

void Urls::describe(OptionSpec& spec) {
  ListAny::describe(spec);
  spec.arity = Arity::OneOrMore;
  spec.check = [](std::string_view text) -> std::optional<std::string> {
    auto url = velmora::net::Url::parse(text);
    if (!url) return velmora::net::error_text(url.error());
    return std::nullopt;
  };
}
Urls::type Urls::read(const Match* match) {
  type urls;
  for (const std::string& text : values_or_empty(match)) {
    if (auto url = velmora::net::Url::parse(text)) urls.push_back(*url);
  }
  return urls;
}

void OptionalNetworks::describe(OptionSpec& spec) {
  ListAny::describe(spec);
  spec.arity = Arity::One;
  spec.check = [](std::string_view text) -> std::optional<std::string> {
    if (parse_ip_network(text)) return std::nullopt;
    return "not an IP network (address with an optional prefix length, no host bits set)";
  };
}
OptionalNetworks::type OptionalNetworks::read(const Match* match) {
  if (match == nullptr) return std::nullopt;
  std::vector<IpNetwork> networks;
  for (const std::string& text : match->values) {
    if (auto network = parse_ip_network(text)) networks.push_back(*network);
  }
  return networks;
}

}  // namespace kind
}  // namespace tarnwick::core

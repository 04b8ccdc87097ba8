#pragma once
// Random ACL rule sets and packets, and their nftables form: one netdev ingress chain in evaluation order (worked
// out here from the configuration on its own), a named counter per rule, the default last. Shared by the oracle
// test and the verdict benchmark. A rule nft cannot write as one line is spelled as alternatives sharing its
// counter (portless packets, unknown protocols, both address families).

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnwick/proto/messages.hpp"
#include "velmora/testing/netns.hpp"

namespace tarnwick::acl_nft {

// ---- random configuration

inline const std::vector<std::string> kNetworks = {
    "10.1.0.0/16", "10.1.2.0/24", "10.1.2.3", "10.2.0.0/15", "0.0.0.0/0", "fd00:1::/32", "fd00:1:2::/48",
    "fd00:1:2::1", "::/0",
    // unreadable: host bits set, not an address
    "10.1.2.1/24", "fd00:1:2::1/48", "nonsense"};
inline const std::vector<std::string> kPorts = {"80", "1000-2000", "1500", " 53 ", "65535", "0-1023", "2001-3000",
                                         // matches no port; unreadable
                                         "2000-1000", "x", "70000"};

inline ::acl::Acl random_acl(std::mt19937& rng, std::optional<std::size_t> rule_count = std::nullopt) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  ::acl::Acl acl;
  auto* v1 = acl.mutable_acl_v1();
  const std::size_t chains = 2 + pick(3);
  const std::size_t total = rule_count ? *rule_count : 30 + pick(31);
  std::size_t made = 0;
  for (std::size_t c = 0; c < chains; ++c) {
    auto* chain = v1->add_chains();
    // Mostly Inbound (the chain under test); the others must not disturb it.
    const std::size_t t = pick(6);
    chain->set_chain_type(t < 4 ? ::acl::Inbound : t == 4 ? ::acl::Outbound : ::acl::Forward);
    chain->set_enabled(pick(6) != 0);
    chain->set_default_action(static_cast<::acl::Action>(pick(3)));
    const std::size_t n = c + 1 == chains ? total - made : std::min(total - made, 5 + pick(20));
    for (std::size_t r = 0; r < n; ++r, ++made) {
      auto* rule = chain->add_rules();
      rule->set_name("c" + std::to_string(c) + "r" + std::to_string(r));
      rule->set_priority(static_cast<std::uint32_t>(pick(6)));
      rule->set_enabled(pick(8) != 0);
      rule->set_protocol(static_cast<::acl::Protocol>(pick(6)));
      rule->set_action(static_cast<::acl::Action>(pick(3)));
      for (std::size_t i = pick(4); i > 0; --i) rule->add_source_ips(kNetworks[pick(kNetworks.size())]);
      for (std::size_t i = pick(3) == 0 ? 1 + pick(2) : 0; i > 0; --i) {
        rule->add_destination_ips(kNetworks[pick(kNetworks.size())]);
      }
      for (std::size_t i = pick(3); i > 0; --i) rule->add_ports(kPorts[pick(kPorts.size())]);
      for (std::size_t i = pick(4) == 0 ? 1 : 0; i > 0; --i) rule->add_source_ports(kPorts[pick(kPorts.size())]);
      rule->set_stateful(pick(2) == 0);
    }
  }
  return acl;
}

// ---- the oracle's own reading of the configuration

struct Net {
  bool v6 = false;
  std::string text;  // as nft writes it
};

// address[/len] with host bits zero; our own reading, through inet_pton.
inline std::optional<Net> read_network(const std::string& text) {
  const auto slash = text.find('/');
  const std::string addr = text.substr(0, slash);
  unsigned char bytes[16] = {};
  bool v6 = false;
  if (inet_pton(AF_INET, addr.c_str(), bytes) == 1) {
  } else if (inet_pton(AF_INET6, addr.c_str(), bytes) == 1) {
    v6 = true;
  } else {
    return std::nullopt;
  }
  const int max = v6 ? 128 : 32;
  int len = max;
  if (slash != std::string::npos) {
    const std::string l = text.substr(slash + 1);
    if (l.empty() || l.size() > 3 || l.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    len = std::stoi(l);
    if (len > max) return std::nullopt;
  }
  for (int bit = len; bit < max; ++bit) {
    if (bytes[bit / 8] & (0x80 >> (bit % 8))) return std::nullopt;
  }
  return Net{v6, addr + "/" + std::to_string(len)};
}

struct Range {
  int first, last;
};
inline std::optional<Range> read_range(std::string text) {
  auto number = [](std::string s) -> std::optional<int> {
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int v = std::stoi(s);
    if (v > 65535) return std::nullopt;
    return v;
  };
  const auto dash = text.find('-');
  if (dash == std::string::npos) {
    auto v = number(text);
    if (!v) return std::nullopt;
    return Range{*v, *v};
  }
  auto a = number(text.substr(0, dash));
  auto b = number(text.substr(dash + 1));
  if (!a || !b) return std::nullopt;
  return Range{*a, *b};
}

inline std::string set_of(const std::vector<std::string>& items) {
  std::string out = "{ ";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + " }";
}

// What the chain does with a packet once a rule or the default has judged it.
enum class Verdicts {
  as_judged,   // accept or drop as the rule says (the oracle)
  all_return,  // return to the hook's chain after the counter (the benchmark: the hook's chain jumps into the rule
               // chain several times and then drops, so that a packet walks to its verdict again and again and
               // nothing after it differs from a chain that only drops)
};

// The nft lines of one rule (none: it can match nothing), each ending with its counter and verdict.
inline std::vector<std::string> nft_lines(const ::acl::Rule& rule, Verdicts verdicts = Verdicts::as_judged) {
  const bool drop = rule.action() == ::acl::Drop;
  const std::string tail = " counter name \"" + rule.name() + "\" " +
                           (verdicts == Verdicts::all_return ? "return" : drop ? "drop" : "accept");
  struct Addrs {
    std::vector<std::string> v4, v6;
    bool any = true;  // no condition
  };
  bool impossible = false;
  auto addrs = [&](const auto& texts) {
    Addrs a;
    for (const auto& t : texts) {
      if (auto n = read_network(t)) (n->v6 ? a.v6 : a.v4).push_back(n->text);
    }
    const bool unreadable_only = !texts.empty() && a.v4.empty() && a.v6.empty();
    if (unreadable_only && !drop) impossible = true;
    a.any = a.v4.empty() && a.v6.empty();
    return a;
  };
  const Addrs src = addrs(rule.source_ips());
  const Addrs dst = addrs(rule.destination_ips());
  struct Ports {
    std::vector<std::string> ranges;
    bool any = true;
    bool none = false;  // a list that holds no port at all
  };
  auto ports = [&](const auto& texts) {
    Ports p;
    bool read = false;
    for (const auto& t : texts) {
      if (auto r = read_range(t)) {
        read = true;
        if (r->first <= r->last) {
          p.ranges.push_back(r->first == r->last ? std::to_string(r->first)
                                                 : std::to_string(r->first) + "-" + std::to_string(r->last));
        }
      }
    }
    if (!texts.empty() && !read && !drop) impossible = true;
    p.any = !read;
    p.none = read && p.ranges.empty();
    return p;
  };
  const Ports sport = ports(rule.source_ports());
  const Ports dport = ports(rule.ports());
  if (impossible) return {};

  auto port_conds = [&](const std::string& l4) -> std::optional<std::string> {
    if (sport.none || dport.none) return std::nullopt;
    std::string s = l4.empty() ? "" : " meta l4proto " + l4;
    if (!sport.any) s += " " + l4 + " sport " + set_of(sport.ranges);
    if (!dport.any) s += " " + l4 + " dport " + set_of(dport.ranges);
    return s;
  };
  std::vector<std::string> l4;
  const bool has_ports = !sport.any || !dport.any;
  switch (static_cast<int>(rule.protocol())) {
    case 1: if (auto c = port_conds("tcp")) l4.push_back(*c); break;
    case 2: if (auto c = port_conds("udp")) l4.push_back(*c); break;
    case 3: l4.push_back(" meta l4proto icmp"); break;
    case 4: l4.push_back(" meta l4proto ipv6-icmp"); break;
    case 5:
      if (!has_ports) {
        l4.push_back("");
      } else {
        if (auto c = port_conds("tcp")) l4.push_back(*c);
        if (auto c = port_conds("udp")) l4.push_back(*c);
        l4.push_back(" meta l4proto != { tcp, udp }");
      }
      break;
    default: l4.push_back(" meta l4proto != { tcp, udp, icmp, ipv6-icmp }"); break;
  }
  std::vector<std::string> out;
  for (const bool v6 : {false, true}) {
    const auto& s = v6 ? src.v6 : src.v4;
    const auto& d = v6 ? dst.v6 : dst.v4;
    if ((!src.any && s.empty()) || (!dst.any && d.empty())) continue;
    std::string family = v6 ? "meta protocol ip6" : "meta protocol ip";
    if (!s.empty()) family += std::string(v6 ? " ip6" : " ip") + " saddr " + set_of(s);
    if (!d.empty()) family += std::string(v6 ? " ip6" : " ip") + " daddr " + set_of(d);
    for (const auto& c : l4) out.push_back(family + c + tail);
  }
  return out;
}

struct OracleChain {
  std::string nft;                  // the ruleset text
  std::vector<std::string> names;   // counters: rule names and "dflt"
};

// `walks`: how many times the hook's chain jumps into the rule chain (more than one only with `all_return`).
inline OracleChain oracle_chain(const ::acl::Acl& acl, const std::string& table,
                                Verdicts verdicts = Verdicts::as_judged, int walks = 1) {
  std::vector<const ::acl::Rule*> order;
  std::optional<::acl::Action> default_action;
  for (const auto& chain : acl.acl_v1().chains()) {
    if (chain.chain_type() != ::acl::Inbound) continue;
    if (!default_action) default_action = chain.default_action();
    if (!chain.enabled()) continue;
    std::vector<const ::acl::Rule*> rules;
    for (const auto& r : chain.rules()) {
      if (r.enabled()) rules.push_back(&r);
    }
    std::stable_sort(rules.begin(), rules.end(),
                     [](const ::acl::Rule* a, const ::acl::Rule* b) { return a->priority() > b->priority(); });
    order.insert(order.end(), rules.begin(), rules.end());
  }
  OracleChain out;
  std::ostringstream s;
  s << "table netdev " << table << " {\n";
  for (const auto* r : order) {
    s << "  counter " << r->name() << " {}\n";
    out.names.push_back(r->name());
  }
  s << "  counter dflt {}\n";
  out.names.push_back("dflt");
  s << "  chain ing {\n    type filter hook ingress device \"vb\" priority 0; policy accept;\n";
  for (int i = 0; i < walks; ++i) s << "    ether saddr 02:00:00:00:00:aa jump acl\n";
  if (verdicts == Verdicts::all_return) s << "    ether saddr 02:00:00:00:00:aa drop\n";
  s << "  }\n  chain acl {\n";
  for (const auto* r : order) {
    for (const auto& line : nft_lines(*r, verdicts)) s << "    " << line << "\n";
  }
  const bool default_drops = default_action.value_or(::acl::Allow) == ::acl::Drop;
  s << "    counter name \"dflt\" " << (verdicts == Verdicts::all_return ? "return" : default_drops ? "drop" : "accept")
    << "\n  }\n}\n";
  out.nft = s.str();
  return out;
}

// ---- packets

inline std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (std::uint32_t(p[i]) << 8) | p[i + 1];
  if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// One IP packet (no fragments, no extension headers).
inline std::vector<std::uint8_t> random_packet(std::mt19937& rng) {
  static const std::vector<std::string> v4 = {"10.1.2.3", "10.1.2.9", "10.1.9.9", "10.2.3.4", "10.3.0.1",
                                              "192.168.0.1"};
  static const std::vector<std::string> v6 = {"fd00:1:2::1", "fd00:1:3::1", "fd00:2::1", "fd00:1:2::ffff", "2001:db8::1"};
  static const std::vector<std::uint8_t> protos = {6, 17, 1, 58, 47, 132};
  static const std::vector<int> ports = {80, 53, 1000, 1500, 2000, 2001, 65535, 1234, 0, 1023};
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const bool is_v6 = pick(5) < 2;
  const std::uint8_t proto = protos[pick(protos.size())];
  std::vector<std::uint8_t> l4(proto == 6 ? 20 : 8, 0);
  if (proto == 6 || proto == 17) {
    const int sp = ports[pick(ports.size())], dp = ports[pick(ports.size())];
    l4[0] = static_cast<std::uint8_t>(sp >> 8);
    l4[1] = static_cast<std::uint8_t>(sp);
    l4[2] = static_cast<std::uint8_t>(dp >> 8);
    l4[3] = static_cast<std::uint8_t>(dp);
    if (proto == 6) l4[12] = 0x50;
    if (proto == 17) l4[5] = 8;
  } else if (proto == 1 || proto == 58) {
    l4[0] = proto == 1 ? 8 : 128;  // echo request
  }
  std::vector<std::uint8_t> ip;
  const auto& pool = is_v6 ? v6 : v4;
  const std::string src = pool[pick(pool.size())], dst = pool[pick(pool.size())];
  if (!is_v6) {
    ip.assign(20, 0);
    ip[0] = 0x45;
    const std::size_t total = 20 + l4.size();
    ip[2] = static_cast<std::uint8_t>(total >> 8);
    ip[3] = static_cast<std::uint8_t>(total);
    ip[8] = 64;
    ip[9] = proto;
    inet_pton(AF_INET, src.c_str(), ip.data() + 12);
    inet_pton(AF_INET, dst.c_str(), ip.data() + 16);
    const auto sum = checksum(ip.data(), 20);
    ip[10] = static_cast<std::uint8_t>(sum >> 8);
    ip[11] = static_cast<std::uint8_t>(sum);
  } else {
    ip.assign(40, 0);
    ip[0] = 0x60;
    ip[4] = static_cast<std::uint8_t>(l4.size() >> 8);
    ip[5] = static_cast<std::uint8_t>(l4.size());
    ip[6] = proto;
    ip[7] = 64;
    inet_pton(AF_INET6, src.c_str(), ip.data() + 8);
    inet_pton(AF_INET6, dst.c_str(), ip.data() + 24);
  }
  ip.insert(ip.end(), l4.begin(), l4.end());
  return ip;
}

inline std::map<std::string, std::uint64_t> nft_counters(const velmora::testing::NetNs& ns, const std::string& table) {
  const auto out = ns.command({"nft", "-j", "list", "counters", "table", "netdev", table});
  std::map<std::string, std::uint64_t> counts;
  const auto listing = nlohmann::json::parse(out);
  for (const auto& item : listing.at("nftables")) {
    if (!item.contains("counter")) continue;
    const auto& c = item.at("counter");
    counts[c.at("name").get<std::string>()] = c.at("packets").get<std::uint64_t>();
  }
  return counts;
}

// Sends each IP packet as an Ethernet frame from 02:00:00:00:00:aa out of "va" (its peer "vb" holds the chain).
// Returns the CPU seconds the sending thread spent in its sends: a veth hands each frame to its peer's ingress
// hook within the sending call, and the softirq that runs the hook is charged to the sender.
inline double inject(const velmora::testing::NetNs& ns, const std::vector<std::vector<std::uint8_t>>& packets) {
  double cpu_seconds = 0;
  const auto thread_cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(packets.size());
  for (const auto& ip : packets) {
    std::vector<std::uint8_t> frame(14 + ip.size(), 0xff);
    const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0xaa};
    std::memcpy(frame.data() + 6, mac, 6);
    const bool v6 = (ip[0] >> 4) == 6;
    frame[12] = v6 ? 0x86 : 0x08;
    frame[13] = v6 ? 0xdd : 0x00;
    std::copy(ip.begin(), ip.end(), frame.begin() + 14);
    frames.push_back(std::move(frame));
  }
  ns.in([&] {
    const int fd = ::socket(AF_PACKET, SOCK_RAW, 0);
    if (fd < 0) throw std::runtime_error(std::string("AF_PACKET socket: ") + std::strerror(errno));
    // Straight to the device: the time is the frames' own, not a queueing discipline's.
    const int bypass = 1;
    (void)::setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &bypass, sizeof bypass);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("va"));
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xff, 6);
    // In batches, in order: one system call per batch keeps the sender's own share small.
    constexpr std::size_t kBatch = 64;
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    const double started = thread_cpu();
    for (std::size_t at = 0; at < frames.size();) {
      const std::size_t n = std::min(kBatch, frames.size() - at);
      for (std::size_t i = 0; i < n; ++i) {
        iov[i] = {frames[at + i].data(), frames[at + i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
      if (sent <= 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("AF_PACKET send: " + why);
      }
      at += static_cast<std::size_t>(sent);
    }
    cpu_seconds = thread_cpu() - started;
    ::close(fd);
  });
  return cpu_seconds;
}

}  // namespace tarnwick::acl_nft

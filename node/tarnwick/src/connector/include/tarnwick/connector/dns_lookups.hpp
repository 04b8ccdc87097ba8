#pragma once
// The DNS work under txt:// and srv:// peer URLs: the first character-string of a domain's first TXT record,
// the peer URLs in such a text, and the SRV records of one name turned into (peer URL, priority) pairs.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarnwick/common/error_enums.hpp"
#include "tarnwick/dns/dns_resolver.hpp"
#include "tarnwick/tunnel/resolve.hpp"

namespace tarnwick::connector {

// The TXT text of `domain_name` through the process resolver.
boost::asio::awaitable<velmora::Result<std::string, common::CommonError>> get_txt_record(std::string domain_name);
// The pieces between single spaces that parse as URLs, in text order.
std::vector<tunnel::Url> parse_txt_urls(std::string_view text);
// The TXT text of an answer's records: the first string of the first record ("" for a record without strings).
std::string first_txt_string(const std::vector<dns::TxtRecord>& records);

// Peer URL text -> the SRV record's priority; one value per URL, safe for concurrent inserts.
class SrvCandidates {
 public:
  void insert(std::string url, std::uint64_t priority);
  std::vector<std::pair<std::string, std::uint64_t>> take();

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> entries_;
};

// "_tarnwick._tcp.<domain>" / "_tarnwick._udp.<domain>".
std::string srv_query_name(tunnel::IpScheme scheme, std::string_view domain);

// Turns the records of one SRV answer into candidates; port 0 and targets that give no URL are logged and
// skipped. Returned for the fuzz target and the tests: the URLs inserted, in record order.
std::vector<std::string> add_srv_records(const std::vector<dns::SrvRecord>& records, tunnel::IpScheme scheme,
                                         const std::string& srv_domain, SrvCandidates& candidates);

boost::asio::awaitable<velmora::Result<void, common::CommonError>> collect_srv_records(
    std::shared_ptr<dns::DnsResolver> resolver, std::string srv_domain, tunnel::IpScheme scheme,
    std::shared_ptr<SrvCandidates> candidates);

}  // namespace tarnwick::connector

#include "tarnwick/dns/dns_answer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <string>
#include <vector>

#include "velmora/base/byte_order.hpp"
#include "velmora/testing/oracle.hpp"

namespace tarnwick::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode_name(const std::string& name) {
  Bytes out;
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A response to one question with the given answer records (type, rdata); names compressed to the question.
Bytes response(const std::string& qname, unsigned qtype, const std::vector<std::pair<unsigned, Bytes>>& answers) {
  Bytes b;
  velmora::append_be16(b, 0x1234);
  velmora::append_be16(b, 0x8180);
  velmora::append_be16(b, 1);
  velmora::append_be16(b, static_cast<std::uint16_t>(answers.size()));
  velmora::append_be16(b, 0);
  velmora::append_be16(b, 0);
  auto q = encode_name(qname);
  b.insert(b.end(), q.begin(), q.end());
  velmora::append_be16(b, qtype);
  velmora::append_be16(b, 1);
  for (const auto& [type, rdata] : answers) {
    b.push_back(0xc0);
    b.push_back(0x0c);
    velmora::append_be16(b, type);
    velmora::append_be16(b, 1);
    velmora::append_be16(b, 0);
    velmora::append_be16(b, 60);
    velmora::append_be16(b, static_cast<std::uint16_t>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
  }
  return b;
}

Bytes txt_rdata(const std::vector<std::string>& strings) {
  Bytes out;
  for (const auto& s : strings) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

Bytes srv_rdata(unsigned priority, unsigned weight, unsigned port, const std::string& target) {
  Bytes out;
  velmora::append_be16(out, priority);
  velmora::append_be16(out, weight);
  velmora::append_be16(out, port);
  auto n = encode_name(target);
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

TEST(DnsAnswer, TxtRecordsKeepTheirStringsApart) {
  auto answer = response("peer.test", 16,
                         {{16, txt_rdata({"tcp://10.0.0.1:11010 udp://10.0.0.1:11010", "second"})},
                          {16, txt_rdata({"other"})}});
  auto records = parse_txt_answer(answer);
  ASSERT_TRUE(records) << records.error().text;
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].strings, (std::vector<std::string>{"tcp://10.0.0.1:11010 udp://10.0.0.1:11010", "second"}));
  EXPECT_EQ((*records)[1].strings, (std::vector<std::string>{"other"}));
}

// The records as Python's json.dumps writes the oracle's reading (the texts here are plain ASCII).
std::string json_of(const std::vector<TxtRecord>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    out += i ? ", [" : "[";
    for (std::size_t j = 0; j < records[i].strings.size(); ++j) {
      out += (j ? ", \"" : "\"") + records[i].strings[j] + "\"";
    }
    out += "]";
  }
  return out + "]";
}

TEST(DnsAnswer, TxtRecordsAsDnspythonReadsThem) {
  // A record without any character-string stays a record of its own (an empty one): the record after it is not
  // taken for the first.
  auto oracle = velmora::testing::run_oracle("txt_answers.py");
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::istringstream lines(oracle.out);
  std::string line;
  int cases = 0;
  while (std::getline(lines, line)) {
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    Bytes wire;
    for (std::size_t i = 0; i + 1 < tab; i += 2) wire.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    auto records = parse_txt_answer(wire);
    ASSERT_TRUE(records) << records.error().text;
    EXPECT_EQ(json_of(*records), line.substr(tab + 1));
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

TEST(DnsAnswer, SrvTargetsKeepTheRootDotAndAllFields) {
  auto answer = response("_tarnwick._tcp.peer.test", 33,
                         {{33, srv_rdata(10, 5, 11010, "node.test")}, {33, srv_rdata(0, 0, 0, "z.test")}});
  auto records = parse_srv_answer(answer);
  ASSERT_TRUE(records) << records.error().text;
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(debug_string((*records)[0]),
            "SrvRecord { priority: 10, weight: 5, port: 11010, target: \"node.test.\" }");
  EXPECT_EQ((*records)[1].port, 0);
}

// One oracle line: the wire answer in hex, a tab, and its records as JSON.
Bytes wire_of(const std::string& line) {
  Bytes wire;
  auto tab = line.find('\t');
  for (std::size_t i = 0; i + 1 < tab; i += 2) wire.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
  return wire;
}

// A JSON text as Python's json.dumps writes it (ASCII only: escapes for quotes, backslashes and controls).
std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(DnsAnswer, SrvRecordsAsDnspythonReadsThem) {
  // The target as text the way DNS software writes names: the root dot kept, case kept, a dot, backslash or "@"
  // inside a label escaped with a backslash, bytes outside printable ASCII as "\DDD".
  auto oracle = velmora::testing::run_oracle("srv_answers.py");
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::istringstream lines(oracle.out);
  std::string line;
  int cases = 0;
  while (std::getline(lines, line)) {
    auto records = parse_srv_answer(wire_of(line));
    ASSERT_TRUE(records) << records.error().text << " " << line;
    std::string json = "[";
    for (std::size_t i = 0; i < records->size(); ++i) {
      const auto& r = (*records)[i];
      json += (i ? ", [" : "[") + std::to_string(r.priority) + ", " + std::to_string(r.weight) + ", " +
              std::to_string(r.port) + ", " + json_text(r.target) + "]";
    }
    json += "]";
    EXPECT_EQ(json, line.substr(line.find('\t') + 1));
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

// Records of another name or class in an answer (a server's fault or a forged answer) are not the question's:
// only those of its class whose owner is the question's name, or a name its CNAME records lead to, are read,
// as dnspython's resolver reads them; an answer without such records holds none.
TEST(DnsAnswer, OnlyRecordsThatAnswerTheQuestionAsDnspythonTakesThem) {
  auto oracle = velmora::testing::run_oracle("owner_answers.py");
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::istringstream lines(oracle.out);
  std::string line;
  int cases = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string type = line.substr(0, tab);
    const std::string rest = line.substr(tab + 1);
    const std::string expected = rest.substr(rest.find('\t') + 1);
    if (type == "TXT") {
      auto records = parse_txt_answer(wire_of(rest));
      ASSERT_TRUE(records) << records.error().text;
      EXPECT_EQ(json_of(*records), expected);
    } else {
      auto records = parse_srv_answer(wire_of(rest));
      ASSERT_TRUE(records) << records.error().text;
      std::string json = "[";
      for (std::size_t i = 0; i < records->size(); ++i) {
        const auto& r = (*records)[i];
        json += (i ? ", [" : "[") + std::to_string(r.priority) + ", " + std::to_string(r.weight) + ", " +
                std::to_string(r.port) + ", " + json_text(r.target) + "]";
      }
      EXPECT_EQ(json + "]", expected);
    }
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

TEST(DnsAnswer, AddressesAndBrokenAnswers) {
  auto a = parse_address_answer(response("p.test", 1, {{1, Bytes{10, 0, 0, 1}}, {1, Bytes{10, 0, 0, 2}}}),
                                RecordType::A);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[1].to_string(), "10.0.0.2");
  Bytes v6(16, 0);
  v6[15] = 1;
  auto aaaa = parse_address_answer(response("p.test", 28, {{28, v6}}), RecordType::Aaaa);
  ASSERT_TRUE(aaaa);
  EXPECT_EQ((*aaaa)[0].to_string(), "::1");
  // No records of the type, a cut answer, nothing at all: errors, never a crash.
  EXPECT_FALSE(parse_txt_answer(response("p.test", 16, {})));
  auto cut = response("p.test", 16, {{16, txt_rdata({"abc"})}});
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(parse_txt_answer(cut));
  EXPECT_FALSE(parse_srv_answer(Bytes{}));
}

}  // namespace
}  // namespace tarnwick::dns

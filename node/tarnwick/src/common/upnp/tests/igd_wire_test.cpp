/*
 * Pins down the text formats used to talk to an internet gateway device, with strings in memory
 * and no network. The tests follow the order of a real exchange: the search request and its
 * answers, the URL taken from an answer, the device description with its control URL, the SOAP
 * call, its result and the HTTP framing around it. Most are tables of named cases, where an empty
 * optional stands for input the reader must turn down or has nothing to report from. Each loop
 * traces the case name, so a failure points at its row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tarnwick/upnp/igd_wire.hpp"

namespace tarnwick::upnp {
namespace {

TEST(IgdWire, SearchRequestIsAnSsdpDiscover) {
  const auto request = ssdp_search_request("urn:schemas-upnp-org:device:InternetGatewayDevice:1");
  // The whole string is compared, so header order, the CRLF line ends and the closing empty line
  // are all part of the expectation.
  EXPECT_EQ(request,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: "
            "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n");
}

TEST(IgdWire, SsdpAnswersGiveTheirLocation) {
  struct Case {
    const char* name;
    std::string datagram;
    std::optional<std::string> location;
  };
  // Only a 200 status line with a non-empty LOCATION counts as an answer. Header names match in
  // any case, blanks around the value are trimmed, and the final empty line may be absent. NOTIFY
  // and M-SEARCH messages are turned down, the former even though it carries a LOCATION.
  const std::vector<Case> cases{
      {"ordinary", "HTTP/1.1 200 OK\r\nST: urn:x\r\nLOCATION: http://10.0.0.1:5000/rootDesc.xml\r\n\r\n",
       "http://10.0.0.1:5000/rootDesc.xml"},
      {"lower-case header, spaces", "HTTP/1.1 200 OK\r\nlocation:  http://10.0.0.1/d \r\n\r\n", "http://10.0.0.1/d"},
      {"no final empty line", "HTTP/1.1 200 OK\r\nLocation: http://10.0.0.1/d", "http://10.0.0.1/d"},
      {"no location", "HTTP/1.1 200 OK\r\nST: urn:x\r\n\r\n", std::nullopt},
      {"empty location", "HTTP/1.1 200 OK\r\nLOCATION:\r\n\r\n", std::nullopt},
      {"a notification", "NOTIFY * HTTP/1.1\r\nLOCATION: http://10.0.0.1/d\r\n\r\n", std::nullopt},
      {"another status", "HTTP/1.1 404 Not Found\r\nLOCATION: http://10.0.0.1/d\r\n\r\n", std::nullopt},
      {"a search of another host", "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", std::nullopt},
      {"no line end", "HTTP/1.1 200 OK", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = parse_ssdp_answer(c.datagram);
    // Presence is compared first and stops the test on a mismatch, so the expected location holds
    // a value when it is dereferenced below.
    ASSERT_EQ(answer.has_value(), c.location.has_value());
    if (answer) {
      EXPECT_EQ(answer->location, *c.location);
    }
  }
}

TEST(IgdWire, HttpTargetsNeedAnIpv4HostAndMayBeRelative) {
  const auto target = parse_http_target("http://10.58.0.1:5000/rootDesc.xml");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->host, "10.58.0.1");
  EXPECT_EQ(target->port, 5000);
  EXPECT_EQ(target->path, "/rootDesc.xml");
  // A target always gets a path starting with a slash: none at all becomes "/", and a bare query
  // "?q=1" becomes "/?q=1". The scheme is matched in any case.
  EXPECT_EQ(parse_http_target("HTTP://10.0.0.1")->path, "/");
  EXPECT_EQ(parse_http_target("http://10.0.0.1?q=1")->path, "/?q=1");
  EXPECT_EQ(parse_http_target("http://10.0.0.1")->port, 80);
  // Each entry breaks one rule: another scheme, a host name, an IPv6 literal, port 0, a port one
  // above the 16-bit maximum of 65535, user information, a space or line break in the path, or an
  // octet with a leading zero.
  for (const char* refused : {"https://10.0.0.1/", "http://gw.local/", "http://[fe80::1]/", "http://10.0.0.1:0/",
                              "http://10.0.0.1:65536/", "http://u@10.0.0.1/", "http://10.0.0.1/a b",
                              "http://10.0.0.1/a\r\nX: y", "http://010.0.0.1/", "ftp://10.0.0.1/"}) {
    EXPECT_FALSE(parse_http_target(refused)) << refused;
  }
  // The query in the base matters for the relative case: "ctl/IPConn" replaces everything after
  // the last slash of the base path, "?x" included, which leaves "/dev/ctl/IPConn". A reference
  // with a leading slash replaces the whole path.
  const HttpTarget base{"10.0.0.1", 5000, "/dev/rootDesc.xml?x"};
  EXPECT_EQ(resolve_http_reference(base, "/ctl/IPConn")->path, "/ctl/IPConn");
  EXPECT_EQ(resolve_http_reference(base, "ctl/IPConn")->path, "/dev/ctl/IPConn");
  // An absolute URL brings its own host and ignores the base, but its scheme is still checked, as
  // the next line shows.
  EXPECT_EQ(resolve_http_reference(base, "http://10.0.0.2:80/c")->host, "10.0.0.2");
  EXPECT_FALSE(resolve_http_reference(base, "https://10.0.0.2/c"));
  // The ban on line breaks holds for relative references as well, so a control URL cannot add
  // header lines to a request.
  EXPECT_FALSE(resolve_http_reference(base, "/a\r\nHost: x"));
}

TEST(IgdWire, DescriptionsGiveTheWanConnectionService) {
  struct Case {
    const char* name;
    std::string xml;
    std::optional<std::string> type;
    std::string control;
    std::optional<std::string> base;
  };
  // The WAN services sit in the third nested device, behind an unrelated service, so the reader
  // has to search the whole tree. Version 1 comes first in the text, so picking version 2 shows
  // that rank decides and not document order.
  const std::string v2 =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList><service>"
      "<serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType><controlURL>/L3F</controlURL>"
      "</service></serviceList><deviceList><device><deviceList><device><serviceList>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>/ctl/v1</controlURL></service>"
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>"
      "<controlURL>/ctl/IPConn</controlURL></service>"
      "</serviceList></device></deviceList></device></deviceList></device></root>";
  // Rank also puts WANIPConnection ahead of WANPPPConnection. A service tag inside a comment must
  // not count, and name prefixes are ignored. In the entity row, "&#x3D;" is "=" and "&#49;" is
  // "1", so the URL reads "/p&q=1". Half of the nested document ends before any WAN service is
  // complete, so it yields none.
  const std::vector<Case> cases{
      {"version 2 before 1", v2, "urn:schemas-upnp-org:service:WANIPConnection:2", "/ctl/IPConn", std::nullopt},
      {"prefixed names, entity, CDATA, URLBase",
       "<r:root xmlns:r=\"x\"><r:URLBase>http://10.0.0.1:49152/</r:URLBase><!-- <service> --><r:service>"
       "<r:serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</r:serviceType>"
       "<r:controlURL><![CDATA[/a?b=1&c=2]]></r:controlURL></r:service></r:root>",
       "urn:schemas-upnp-org:service:WANIPConnection:1", "/a?b=1&c=2", "http://10.0.0.1:49152/"},
      {"entities decoded",
       "<root><service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
       "<controlURL>/p&amp;q&#x3D;&#49;</controlURL></service></root>",
       "urn:schemas-upnp-org:service:WANPPPConnection:1", "/p&q=1", std::nullopt},
      {"IP before PPP",
       "<root><service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
       "<controlURL>/ppp</controlURL></service><service><serviceType>"
       "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/ip</controlURL></service></root>",
       "urn:schemas-upnp-org:service:WANIPConnection:1", "/ip", std::nullopt},
      {"no control URL",
       "<root><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType></service></root>",
       std::nullopt, "", std::nullopt},
      {"no WAN service", "<root><service><serviceType>urn:x</serviceType><controlURL>/x</controlURL></service></root>",
       std::nullopt, "", std::nullopt},
      {"cut short", v2.substr(0, v2.size() / 2), std::nullopt, "", std::nullopt},
      {"not XML", "HTTP/1.1 200 OK", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto description = parse_device_description(c.xml);
    ASSERT_EQ(description.service.has_value(), c.type.has_value());
    if (c.type) {
      EXPECT_EQ(description.service->service_type, *c.type);
      EXPECT_EQ(description.service->control_url, c.control);
    }
    // Checked in every row, since the URL base is reported separately from the service.
    EXPECT_EQ(description.url_base, c.base);
  }
}

TEST(IgdWire, DeepOrHugeDocumentsAreBounded) {
  std::string deep;
  // With 100000 elements opened and none closed, a reader that recursed once per element could run
  // out of stack.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_FALSE(parse_device_description(deep).service);
  std::string wide = "<root><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                     "<controlURL>/";
  // The control URL is 100001 characters long. The service must still be found, with its URL held
  // to at most 4096 characters; the exact length is left open.
  wide += std::string(100000, 'x');
  wide += "</controlURL></service></root>";
  const auto description = parse_device_description(wide);
  ASSERT_TRUE(description.service);
  EXPECT_LE(description.service->control_url.size(), 4096u);
}

TEST(IgdWire, SoapBodyEscapesValuesAndNamesTheService) {
  // The description value holds all five characters that XML reserves, so each one's escape is
  // checked.
  const auto body = soap_body("urn:schemas-upnp-org:service:WANIPConnection:1",
                              SoapAction{"AddPortMapping", {{"NewRemoteHost", ""}, {"NewPortMappingDescription", "a<&>\"'"}}});
  EXPECT_NE(body.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"),
            std::string::npos);
  // An empty argument is still written as an element and not left out.
  EXPECT_NE(body.find("<NewRemoteHost></NewRemoteHost>"), std::string::npos);
  EXPECT_NE(body.find("<NewPortMappingDescription>a&lt;&amp;&gt;&quot;&apos;</NewPortMappingDescription>"),
            std::string::npos);
  // The double quotes belong to the header value itself.
  EXPECT_EQ(soap_action_header("urn:s:1", "DeletePortMapping"), "\"urn:s:1#DeletePortMapping\"");
}

TEST(IgdWire, SoapAnswersTellRefusalsFromRequestFailures) {
  // Takes the code as text so that a row can also pass one that is not a number.
  const auto fault = [](const std::string& code) {
    return "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" + code +
           "</errorCode><errorDescription>text</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
  };
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<IgdError::Kind> error;
    // Holds the UPnP code when the fault gives a readable one and the HTTP status otherwise: "x7"
    // under status 500 becomes an Http error with code 500.
    int code = 0;
    bool refusal = false;
  };
  // Only 606, 718, 725, 728 and 732 count as refusals; other UPnP codes are errors without being
  // refusals. A 200 that lacks the requested argument is still an error, of kind BadAnswer.
  const std::vector<Case> cases{
      {"606 not authorized", 500, fault("606"), IgdError::Kind::UpnpError, 606, true},
      {"718 in use", 500, fault("718"), IgdError::Kind::UpnpError, 718, true},
      {"725 permanent only", 500, fault("725"), IgdError::Kind::UpnpError, 725, true},
      {"728 no free ports", 500, fault("728"), IgdError::Kind::UpnpError, 728, true},
      {"732 internal port 0", 500, fault("732"), IgdError::Kind::UpnpError, 732, true},
      {"401 invalid action", 500, fault("401"), IgdError::Kind::UpnpError, 401, false},
      {"402 invalid args", 500, fault("402"), IgdError::Kind::UpnpError, 402, false},
      {"501 action failed", 500, fault("501"), IgdError::Kind::UpnpError, 501, false},
      {"unreadable code", 500, fault("x7"), IgdError::Kind::Http, 500, false},
      {"no fault body", 404, "<html/>", IgdError::Kind::Http, 404, false},
      {"200 without the out argument", 200, "<Envelope/>", IgdError::Kind::BadAnswer, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = read_soap_answer(c.status, c.body, "NewReservedPort");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, *c.error);
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(answer.error().refusal(), c.refusal);
  }
  // Blanks around the out argument are trimmed, so the value is "51234".
  const auto granted = read_soap_answer(200, "<r><NewReservedPort> 51234 </NewReservedPort></r>", "NewReservedPort");
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->value(), "51234");
  // With an empty argument name no value is asked for, so a 200 with an empty body succeeds.
  EXPECT_TRUE(read_soap_answer(200, "", ""));
}

TEST(IgdWire, HttpRepliesAreReadByLengthChunksOrClose) {
  struct Case {
    const char* name;
    std::string bytes;
    // Tells the reader whether the peer has closed the stream, which decides if missing bytes may
    // still arrive.
    bool closed;
    std::optional<HttpReadState> state;  // none: an error
    int status = 0;
    std::string body = {};
  };
  // The same three of five body bytes are Incomplete while the stream is open and an error once it
  // is closed. Without a length or chunks, the close itself marks the end of the body. Bytes past
  // the declared length are left out, so "helloXX" with length 5 gives "hello". Chunks of 4 and 3
  // bytes join to "abcdefg", and the ";x" after a chunk size is ignored.
  const std::vector<Case> cases{
      {"length, open", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloXX", false, HttpReadState::Complete, 200,
       "hello"},
      {"length, still arriving", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", false, HttpReadState::Incomplete},
      {"length, cut by close", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true, std::nullopt},
      {"chunked", "HTTP/1.1 500 Err\r\ntransfer-encoding: chunked\r\n\r\n4\r\nabcd\r\n3;x\r\nefg\r\n0\r\n\r\n", false,
       HttpReadState::Complete, 500, "abcdefg"},
      {"chunked, open", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab", false,
       HttpReadState::Incomplete},
      {"chunked, bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, std::nullopt},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nall of it", true, HttpReadState::Complete, 200, "all of it"},
      {"until close, open", "HTTP/1.0 200 OK\r\n\r\nall of", false, HttpReadState::Incomplete},
      {"headers open", "HTTP/1.1 200 OK\r\nContent-", false, HttpReadState::Incomplete},
      {"headers cut by close", "HTTP/1.1 200 OK\r\n", true, std::nullopt},
      {"no status line", "SSH-2.0-x\r\n\r\n", false, std::nullopt},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply;
    const auto state = read_http_reply(c.bytes, c.closed, reply);
    if (!c.state) {
      EXPECT_FALSE(state);
      // An error carries no state, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(*state, *c.state);
    // Status and body are compared only for a complete reply, which is why the Incomplete rows
    // leave both at their defaults.
    if (*state == HttpReadState::Complete) {
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

}  // namespace
}  // namespace tarnwick::upnp

// Loading, completing and dumping whole configuration texts.
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include "tarnwick/common/secret_digest.hpp"
#include "tarnwick/config/flags_table.hpp"
#include "tarnwick/config/stun_defaults.hpp"

namespace tarnwick::config {
namespace {

using testing::load_failure;
using testing::load_ok;
using testing::load_reason;

TEST(ConfigLoadTest, EmptyTextIsTheDefaultRecord) {
  auto config = load_ok("");
  EXPECT_EQ(config->get_inst_name(), "default");
  EXPECT_FALSE(config->get_netns());
  // Absent lists come back as an empty optional, so a caller can tell them from a list the user
  // left empty.
  EXPECT_FALSE(config->get_listeners());
  EXPECT_FALSE(config->get_stun_servers());
  EXPECT_FALSE(config->get_acl());
  EXPECT_FALSE(config->get_origin_flag());
  // Generated protobuf messages have no equality operator, so their serialised bytes are compared.
  EXPECT_EQ(config->get_flags().SerializeAsString(), default_flags().SerializeAsString());
  NetworkIdentity identity = config->get_network_identity();
  EXPECT_EQ(identity.network_name, "default");
  EXPECT_EQ(identity.network_secret, "");
  // The digest is derived from both name and secret, so even the default identity with its empty
  // secret has one.
  EXPECT_EQ(identity.network_secret_digest, common::network_secret_digest("default", ""));
  // An empty text does not dump as an empty text: the completed identity is written out, though
  // without its digest, and the flags table stays empty because its values are the defaults.
  EXPECT_EQ(config->dump(), "[network_identity]\nnetwork_name = \"default\"\nnetwork_secret = \"\"\n\n[flags]\n");
}

TEST(ConfigLoadTest, ByteOrderMarkIsSkipped) {
  const std::string text = "instance_name = \"x\"\n";
  // The mark must leave no trace in the record, so both dumps have to be equal.
  EXPECT_EQ(load_ok("\xEF\xBB\xBF" + text)->dump(), load_ok(text)->dump());

  // A failure counts lines and columns after the mark, while the outer message quotes the whole text, mark
  // included, with its secrets masked.
  auto loaded = TomlConfigLoader::new_from_str(
      "\xEF\xBB\xBF" "dhcp = 1\nnetwork_identity = { network_name = \"n\", network_secret = \"hunter2\" }\n");
  // The literal above is split after the mark because a hex escape takes in as many hex digits as
  // follow, and the d of dhcp is one.
  ASSERT_FALSE(loaded);
  // The chain runs from the outer message to its cause. In `dhcp = 1` the value is the eighth
  // character; had the mark been counted, the column would be 9.
  const auto chain = loaded.error().chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0],
            "failed to parse config file: \xEF\xBB\xBF"
            "dhcp = 1\nnetwork_identity = { network_name = \"n\", network_secret = \"*******\" }\n");
  EXPECT_EQ(chain[1],
            "TOML parse error at line 1, column 8\n"
            "  |\n"
            "1 | dhcp = 1\n"
            "  |        ^\n"
            "invalid type: integer `1`, expected a boolean\n");
}

TEST(ConfigLoadTest, UnknownKeysAreIgnoredWithTheirValues) {
  // A plain key, a table and an array of tables are dropped whole, leaving the same record as an
  // empty text.
  auto config = load_ok("colour = 3\n[extra]\na = 1\n[[more]]\nb = 2\n");
  EXPECT_EQ(config->dump(), load_ok("")->dump());
}

// What loads but means something else than the user wrote is named with its line: a misspelt key leaves its
// setting at the default without a word otherwise, and an address text that does not parse leaves the node
// without that address. The record itself is what it always was: the unknown keys gone, the texts stored.
TEST(ConfigLoadTest, NotesNameUnknownKeysAndUnreadableAddressesWithTheirLines) {
  const struct {
    const char* text;
    std::vector<std::pair<std::size_t, std::string>> notes;
  } cases[] = {
      {"[network_identity]\nnetwork_name = \"n\"\nnetwork_secert = \"s\"\n",
       {{3, "unknown key `network_identity.network_secert` is ignored"}}},
      {"[netwrok_identity]\nnetwork_name = \"n\"\nnetwork_secret = \"s\"\n",
       {{1, "unknown key `netwrok_identity` is ignored"}}},
      {"hostname = \"h\"\nnetwork_identity.network_name = \"n\"\nnetwork_identity.secret = \"s\"\n",
       {{3, "unknown key `network_identity.secret` is ignored"}}},
      {"colour = 3\n[extra]\na = 1\n[[more]]\nb = 2\n",
       {{1, "unknown key `colour` is ignored"}, {2, "unknown key `extra` is ignored"},
        {4, "unknown key `more` is ignored"}}},
      {"[[peer]]\nuri = \"tcp://10.0.0.1:11010\"\n[[peer]]\nuri = \"tcp://10.0.0.2:11010\"\nurl = \"x\"\n",
       {{5, "unknown key `peer[1].url` is ignored"}}},
      {"[flags]\nmtu = 1300\nmtuu = 1400\n", {{3, "unknown key `flags.mtuu` is ignored"}}},
      {"[[acl.acl_v1.chains]]\nname = \"in\"\nchain_type = 1\n"
       "[[acl.acl_v1.chains.rules]]\nname = \"r\"\naction = 7\ncomment = \"dropped\"\n",
       {{7, "unknown key `acl.acl_v1.chains[0].rules[0].comment` is ignored"}}},
      {"dhcp = true\nipv4 = \"999.1.1.1/24\"\n",
       {{2, "ipv4 text \"999.1.1.1/24\" is not an address: no virtual IPv4"}}},
      {"ipv6 = \"fd00::zz/64\"\nipv6_public_addr_prefix = \"2001:db8::1/64\"\n",
       {{1, "ipv6 text \"fd00::zz/64\" is not an address: no virtual IPv6"},
        {2, "ipv6_public_addr_prefix text \"2001:db8::1/64\" is not an IPv6 prefix: the subnet is taken from the "
            "system's routes"}}},
      // Everything known and readable: nothing to say.
      {"ipv4 = \"10.0.0.1/24\"\nipv6 = \"fd00::1/64\"\nipv6_public_addr_prefix = \"2001:db8::/64\"\n"
       "[network_identity]\nnetwork_name = \"n\"\nnetwork_secret = \"s\"\n[flags]\nmtu = 1300\n"
       "[[peer]]\nuri = \"tcp://10.0.0.1:11010\"\npeer_public_key = \"k\"\n",
       {}},
  };
  for (const auto& c : cases) {
    auto config = load_ok(c.text);
    std::vector<std::pair<std::size_t, std::string>> notes;
    // Reduced to pairs so that the whole list can be compared: an extra note, a missing one or a
    // different order fails the case.
    for (const LoadNote& note : config->load_notes()) notes.emplace_back(note.line, note.text);
    EXPECT_EQ(notes, c.notes) << c.text;
  }

  // The misspelt key leaves the secret empty, exactly as if the user had given none.
  auto misspelt = load_ok("[network_identity]\nnetwork_name = \"n\"\nnetwork_secert = \"s\"\n");
  EXPECT_EQ(misspelt->get_network_identity().network_secret, "");
  // The text is kept for the dump although the getter finds no address in it.
  auto unreadable = load_ok("ipv4 = \"999.1.1.1/24\"\n");
  EXPECT_FALSE(unreadable->get_ipv4());
  EXPECT_NE(unreadable->dump().find("ipv4 = \"999.1.1.1/24\"\n"), std::string::npos) << unreadable->dump();
  // A load made for its defaults says nothing either.
  EXPECT_TRUE(load_ok("")->load_notes().empty());
}

TEST(ConfigLoadTest, TableAndInlineFormsReadAlike) {
  auto sections = load_ok(
      "[network_identity]\nnetwork_name = \"n\"\nnetwork_secret = \"s\"\n"
      "[[peer]]\nuri = \"tcp://1.1.1.1:1\"\n[[peer]]\nuri = \"udp://2.2.2.2:2\"\npeer_public_key = \"k\"\n");
  // The same values as above written as inline tables, which must give the same record and so the
  // same dump.
  auto inline_forms = load_ok(
      "network_identity = { network_name = \"n\", network_secret = \"s\" }\n"
      "peer = [{ uri = \"tcp://1.1.1.1:1\" }, { uri = \"udp://2.2.2.2:2\", peer_public_key = \"k\" }]\n");
  // An identity or a peer may also be an array of its two values.
  auto array_forms = load_ok("network_identity = [\"n\", \"s\"]\npeer = [[\"udp://2.2.2.2:2\", \"k\"]]\n");
  // Equal dumps show that the form the user chose is not remembered; the dump has one form of its
  // own.
  EXPECT_EQ(sections->dump(), inline_forms->dump());
  auto peers = sections->get_peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].uri.as_str(), "tcp://1.1.1.1:1");
  EXPECT_EQ(peers[1].peer_public_key, "k");
  // A peer given as an array needs both values; the network identity as well.
  EXPECT_EQ(load_reason("peer = [[\"tcp://1.1.1.1:1\"]]\n"), "invalid length 1, expected struct PeerConfig with 2 elements");
  EXPECT_EQ(load_reason("network_identity = [\"n\"]\n"),
            "invalid length 1, expected struct NetworkIdentity with 2 elements");
  // Array elements are taken by position: name then secret for the identity, URI then public key
  // for a peer.
  EXPECT_EQ(array_forms->get_network_identity(), sections->get_network_identity());
  // The array text holds just the second of the two peers, hence the comparison with peers[1].
  EXPECT_EQ(array_forms->get_peers(), std::vector<PeerConfig>{peers[1]});
}

TEST(ConfigLoadTest, WrongTomlTypesFail) {
  // The reason names the type and value that were found, then what the key expects. No conversion
  // is tried, so the string "yes" is not a boolean and 5 is not a host name.
  EXPECT_EQ(load_reason("hostname = 5\n"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(load_reason("dhcp = \"yes\"\n"), "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(load_reason("listeners = \"tcp://h:1\"\n"), "invalid type: string \"tcp://h:1\", expected a sequence");
  // With the list itself well formed, the reason names the faulty element rather than the list.
  EXPECT_EQ(load_reason("listeners = [1]\n"), "invalid type: integer `1`, expected a string representing an URL");
  EXPECT_EQ(load_reason("tcp_whitelist = [80]\n"), "invalid type: integer `80`, expected a string");
  // The flags expect a map, while the identity and a peer name their struct, since those two may
  // also be written as arrays.
  EXPECT_EQ(load_reason("flags = 1\n"), "invalid type: integer `1`, expected a map");
  EXPECT_EQ(load_reason("network_identity = 1\n"), "invalid type: integer `1`, expected struct NetworkIdentity");
  EXPECT_EQ(load_reason("peer = 1\n"), "invalid type: integer `1`, expected a sequence");
  EXPECT_EQ(load_reason("peer = [1]\n"), "invalid type: integer `1`, expected struct PeerConfig");
}

TEST(ConfigLoadTest, ErrorsNameLineAndColumnWithTheOffendingLine) {
  const std::string report = load_failure("instance_name = \"x\"\nhostname = \"a\"\nhostname = \"b\"\n");
  // rfind with position 0 matches at the very start or not at all, so this is a check on the
  // beginning of the report.
  EXPECT_EQ(report.rfind("TOML parse error at line 3, column 1\n", 0), 0u) << report;
  EXPECT_NE(report.find("3 | hostname = \"b\"\n  | ^^^^^^^^\n"), std::string::npos) << report;

  // A key defined twice is reported at its second occurrence, whatever form the key takes.
  struct Redefinition {
    // The text to load, in which a key is defined twice.
    std::string text;
    // Where the second definition starts, with line and column counted from 1.
    std::string position;
    // The marker line: one caret for each character of the key as it is spelled, quotes and inner
    // spaces included.
    std::string carets;
  };
  // In the second text the repeated a is the fourteenth character, so thirteen spaces precede its
  // caret. In the third, `a . b` starts at column 3 and takes five carets. Quoted keys are
  // compared by their decoded value, so the last text repeats its key by way of an escape, and
  // that spelling takes eight carets.
  const Redefinition redefinitions[] = {
      {"[flags]\nmtu = 1\nmtu = 2\n", "line 3, column 1", "  | ^^^\n"},
      {"x = { a = 1, a = 2 }\n", "line 1, column 14", "  |              ^\n"},
      {"a.b = 1\n  a . b  =  2\n", "line 2, column 3", "  |   ^^^^^\n"},
      {"\"a\" = 1\n\"a\" = 2\n", "line 2, column 1", "  | ^^^\n"},
      {"'a=b' = 1\n\"a=b\"=2\n", "line 2, column 1", "  | ^^^^^\n"},
      // Columns count characters, not bytes.
      {"\"\u00e9\" = { \"\u00e9\" = 1, \"\\u00e9\" = [2] }\n", "line 1, column 18", "  |                  ^^^^^^^^\n"},
  };
  for (const Redefinition& c : redefinitions) {
    const std::string failure = load_failure(c.text);
    // The line break after the position keeps "column 1" from also matching "column 14".
    EXPECT_EQ(failure.rfind("TOML parse error at " + c.position + "\n", 0), 0u) << c.text << failure;
    EXPECT_NE(failure.find(c.carets), std::string::npos) << c.text << failure;
  }

  // The value starts at column 7, and its five carets cover the quotes as well as the three
  // letters.
  EXPECT_EQ(load_failure("[flags]\nmtu = \"big\"\n"),
            "TOML parse error at line 2, column 7\n"
            "  |\n"
            "2 | mtu = \"big\"\n"
            "  |       ^^^^^\n"
            "invalid type: string \"big\", expected u32\n");
  // The whole text stands in the outer message.
  auto loaded = TomlConfigLoader::new_from_str("dhcp = 1\n");
  ASSERT_FALSE(loaded);
  // message() gives the outer text alone; the position and reason are the next link of the chain.
  EXPECT_EQ(loaded.error().message(), "failed to parse config file: dhcp = 1\n");
}

TEST(ConfigLoadTest, SecretsAreMaskedInLoadErrors) {
  // The secrets sit in three kinds of place: an inline table, a section and an array of tables
  // nested in the ACL. The text must fail to load, because it is the error that quotes it.
  const std::string text =
      "network_identity = { network_name = \"n\", network_secret = \"hunter2\" }\n"
      "[secure_mode]\nenabled = true\nlocal_private_key = \"cHJpdmF0ZQ==\"\n"
      "[[acl.acl_v1.group.declares]]\ngroup_name = \"g\"\ngroup_secret = \"groupsecret\"\n"
      "[acl.acl_v1.group]\nmembers = [1]\n";
  auto loaded = TomlConfigLoader::new_from_str(text);
  ASSERT_FALSE(loaded);
  // The debug text is searched rather than the outer message alone, since the excerpt with the
  // faulty line could show a secret too.
  const std::string everything = loaded.error().debug_text();
  for (const char* secret : {"hunter2", "cHJpdmF0ZQ==", "groupsecret"}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " leaked:\n" << everything;
  }
  // The key and the quotes stay readable and the value alone is starred out.
  EXPECT_NE(everything.find("network_secret = \"*******\""), std::string::npos) << everything;
  // The array form of the identity hides its second element; a secret on the faulty line stays hidden too.
  auto array_form = TomlConfigLoader::new_from_str("network_identity = [\"n\", \"hunter2\"] x\n");
  // The stray x makes this text invalid TOML, so masking cannot depend on a successful parse.
  ASSERT_FALSE(array_form);
  EXPECT_EQ(array_form.error().debug_text().find("hunter2"), std::string::npos) << array_form.error().debug_text();
}

TEST(ConfigLoadTest, RoutesAndNetworks) {
  // A bare address is accepted as a single host, and a /32 is dumped bare, so the last two entries
  // come out in the same form.
  auto config = load_ok("routes = [\"10.1.2.0/24\", \"10.1.2.3\", \"10.1.2.4/32\"]\n");
  EXPECT_NE(config->dump().find("routes = [\"10.1.2.0/24\", \"10.1.2.3\", \"10.1.2.4\"]"), std::string::npos);
  // A route must be a network: .3 lies in the eight host bits of a /24 and is refused. The node's
  // own ipv4 key does keep its host part.
  EXPECT_EQ(load_reason("routes = [\"10.1.2.3/24\"]\n"), "host part of address was not zero");
  EXPECT_EQ(load_reason("routes = [\"10.1.2/24\"]\n"), "couldn't parse address in network: invalid IPv4 address syntax");
  EXPECT_EQ(load_reason("routes = [\"10.1.2.0/33\"]\n").rfind("invalid length for network: ", 0), 0u);
  auto empty = load_ok("routes = []\n");
  // An empty list is a value of its own: the getter returns it and the dump writes it, unlike an
  // absent key.
  ASSERT_TRUE(empty->get_routes());
  EXPECT_TRUE(empty->get_routes()->empty());
  EXPECT_NE(empty->dump().find("routes = []"), std::string::npos);
}

TEST(ConfigLoadTest, UrlsAreNormalisedAndRefusalsQuoteTheText) {
  // Schemes are lower-cased on loading, so both the getter and the dump show the normalised URL
  // and not the user's spelling.
  auto config = load_ok("listeners = [\"TCP://0.0.0.0:11010\"]\nsocks5_proxy = \"SOCKS5://127.0.0.1:1080\"\n");
  EXPECT_NE(config->dump().find("listeners = [\"tcp://0.0.0.0:11010\"]"), std::string::npos);
  EXPECT_EQ(config->get_socks5_portal()->as_str(), "socks5://127.0.0.1:1080");
  // An address with a port has no scheme and is therefore no absolute URL. The refusal quotes the
  // text so that the user can find it.
  EXPECT_EQ(load_reason("socks5_proxy = \"10.0.0.1:80\"\n"), "relative URL without a base: \"10.0.0.1:80\"");
  EXPECT_EQ(load_reason("listeners = [\"http://\"]\n"), "empty host: \"http://\"");
  EXPECT_EQ(load_reason("socks5_proxy = 1080\n"), "invalid type: integer `1080`, expected a string representing an URL");
}

TEST(ConfigLoadTest, StunServerLists) {
  // An empty list is kept apart from an absent one, which reads as nothing set.
  auto empty = load_ok("stun_servers = []\n");
  ASSERT_TRUE(empty->get_stun_servers());
  EXPECT_TRUE(empty->get_stun_servers()->empty());
  EXPECT_NE(empty->dump().find("stun_servers = []"), std::string::npos);
  EXPECT_FALSE(load_ok("")->get_stun_servers());

  auto builtin = load_ok("");
  // Lists equal to the built-in ones are left out of the dump. The search has no equals sign, so
  // it covers the v6 key as well.
  builtin->set_stun_servers(builtin_stun_servers());
  builtin->set_stun_servers_v6(builtin_stun_servers_v6());
  EXPECT_EQ(builtin->dump().find("stun_servers"), std::string::npos);

  std::vector<std::string> reordered = builtin_stun_servers();
  // The comparison respects order: the same servers with two of them swapped are no longer the
  // built-in list and are written out.
  std::swap(reordered[1], reordered[2]);
  builtin->set_stun_servers(reordered);
  // Searching with the equals sign keeps stun_servers_v6 from matching in its place.
  EXPECT_NE(builtin->dump().find("stun_servers = "), std::string::npos);
  std::vector<std::string> longer = builtin_stun_servers();
  // A built-in list with one more entry differs as well, so a matching beginning is not enough to
  // leave it out.
  longer.push_back("stun.example.net");
  builtin->set_stun_servers(longer);
  EXPECT_NE(builtin->dump().find("stun_servers = "), std::string::npos);

  EXPECT_EQ(builtin_stun_servers().size(), 4u);
  EXPECT_EQ(builtin_stun_servers()[0].rfind("txt:", 0), 0u);
  EXPECT_EQ(builtin_stun_servers_v6().size(), 1u);
  EXPECT_EQ(builtin_stun_servers_v6()[0].rfind("txt:", 0), 0u);
  // Seven bare host names: each is contacted on the STUN port.
  ASSERT_EQ(builtin_tcp_stun_servers().size(), 7u);
  // These are plain names, so an entry must carry neither a port nor the txt: prefix that the
  // other built-in lists use.
  for (const auto& host : builtin_tcp_stun_servers()) {
    EXPECT_EQ(host.find(':'), std::string::npos) << host;
    EXPECT_NE(host.rfind("txt:", 0), 0u) << host;
  }
}

TEST(ConfigLoadTest, NetworkIdentityIsCompleted) {
  // A digest in the text is ignored and computed again from the name and secret, and the missing
  // secret is completed to an empty one.
  auto config = load_ok("[network_identity]\nnetwork_name = \"n\"\nnetwork_secret_digest = \"ignored\"\n");
  NetworkIdentity identity = config->get_network_identity();
  EXPECT_EQ(identity.network_secret, "");
  EXPECT_EQ(identity.network_secret_digest, common::network_secret_digest("n", ""));
  EXPECT_NE(config->dump().find("[network_identity]\nnetwork_name = \"n\"\nnetwork_secret = \"\"\n"), std::string::npos);
  // The name has no default once the table is present; "default" applies when the whole identity
  // is absent.
  EXPECT_EQ(load_reason("[network_identity]\nnetwork_secret = \"s\"\n"), "missing field `network_name`");
}

TEST(ConfigLoadTest, ConfigurationSource) {
  // The user source means the same as no source at all, so it is not written back.
  auto user = load_ok("[source]\nsource = \"user\"\n");
  EXPECT_FALSE(user->get_origin_flag());
  EXPECT_EQ(user->dump().find("[source]"), std::string::npos);
  // Raising the flag writes the webhook source, and lowering it removes the table again instead of
  // writing "user".
  user->set_origin_flag(true);
  EXPECT_NE(user->dump().find("[source]\nsource = \"webhook\"\n"), std::string::npos);
  user->set_origin_flag(false);
  EXPECT_EQ(user->dump().find("[source]"), std::string::npos);

  // Accepted spellings of one value: an inline table, a one-element array, and the variant as a
  // key whose content is an empty table or array.
  EXPECT_TRUE(load_ok("source = { source = \"webhook\" }\n")->get_origin_flag());
  EXPECT_TRUE(load_ok("source = [\"webhook\"]\n")->get_origin_flag());
  EXPECT_TRUE(load_ok("source = { source = { webhook = {} } }\n")->get_origin_flag());
  EXPECT_TRUE(load_ok("source = { source = { webhook = [] } }\n")->get_origin_flag());

  // Texts with the exact reason for refusing them. Variant names are case-sensitive, a variant
  // given as a table needs exactly one key, and the bare string "webhook" is not enough, because
  // the outer struct is expected first.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"source = { source = \"admin\" }\n", "unknown variant `admin`, expected `user` or `webhook`"},
      {"source = { source = \"Webhook\" }\n", "unknown variant `Webhook`, expected `user` or `webhook`"},
      {"source = { source = {} }\n", "wanted exactly 1 element, found 0 elements"},
      {"source = { source = { user = {}, webhook = {} } }\n", "wanted exactly 1 element, more than 1 element"},
      {"source = { source = 1 }\n", "wanted string or table"},
      {"source = { source = [] }\n", "wanted string or table"},
      {"source = { other = 1 }\n", "missing field `source`"},
      {"source = []\n", "invalid length 0, expected struct ConfigSourceConfig with 1 element"},
      {"source = \"webhook\"\n", "invalid type: string \"webhook\", expected struct ConfigSourceConfig"},
  };
  for (const auto& [text, reason] : refusals) EXPECT_EQ(load_reason(text), reason) << text;
}

TEST(ConfigLoadTest, InstanceIdForms) {
  // Spellings of one id: upper case, braces, URN, no hyphens, and its sixteen bytes as integers,
  // where 103 is 0x67 and 229 is 0xE5. The dump writes them alike in lower case with hyphens.
  for (const char* text : {"instance_id = \"67E55044-10B1-426F-9247-BB680E5FE0C8\"\n",
                           "instance_id = \"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"\n",
                           "instance_id = \"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\"\n",
                           "instance_id = \"67e5504410b1426f9247bb680e5fe0c8\"\n",
                           "instance_id = [103, 229, 80, 68, 16, 177, 66, 111, 146, 71, 187, 104, 14, 95, 224, 200]\n"}) {
    auto config = load_ok(text);
    EXPECT_NE(config->dump().find("instance_id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\""), std::string::npos) << text;
  }
  // Only the beginning is compared, so the detail behind it may change without failing the test.
  EXPECT_EQ(load_reason("instance_id = \"nope\"\n").rfind("UUID parsing failed: ", 0), 0u);
  EXPECT_EQ(load_reason("instance_id = [1, 2]\n"), "invalid length 2, expected a UUID string");
  // The count of sixteen is right here, so the load fails on the value instead: 256 does not fit
  // in a byte.
  EXPECT_EQ(load_reason("instance_id = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 256]\n"),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(load_reason("instance_id = 5\n"), "invalid type: integer `5`, expected a UUID string");
}

TEST(ConfigLoadTest, ExitNodes) {
  // The third address has two zero runs of equal length, and the first is the one shortened. The
  // mapped address keeps its dotted IPv4 tail.
  auto config = load_ok("exit_nodes = [\"10.0.0.1\", \"fd00::1\", \"2001:db8:0:0:1:0:0:1\", \"::ffff:1.2.3.4\"]\n");
  EXPECT_NE(config->dump().find("exit_nodes = [\"10.0.0.1\", \"fd00::1\", \"2001:db8::1:0:0:1\", \"::ffff:1.2.3.4\"]"),
            std::string::npos);
  // Refused in turn: a leading zero in an octet, a prefix length, brackets, and an address with
  // three octets.
  for (const char* bad : {"010.0.0.1", "10.0.0.1/24", "[fd00::1]", "10.0.0"}) {
    EXPECT_EQ(load_reason(std::string("exit_nodes = [\"") + bad + "\"]\n"), "invalid IP address syntax") << bad;
  }
  EXPECT_EQ(load_reason("exit_nodes = [1]\n"), "invalid type: integer `1`, expected IP address");
  EXPECT_EQ(load_reason("exit_nodes = \"10.0.0.1\"\n"), "invalid type: string \"10.0.0.1\", expected a sequence");
}

TEST(ConfigLoadTest, DumpKeepsDeclarationOrderAndReadsBackTheSame) {
  // The text lists its keys in a different order from the dump and starts with the source as an
  // inline table, so that a dump which merely followed the input would fail.
  const std::string text =
      "source = { source = \"webhook\" }\n"
      "udp_whitelist = [\"53\"]\n"
      "dhcp = true\n"
      "netns = \"ns\"\n"
      "[flags]\nmtu = 1400\n"
      "[vpn_portal_config]\nclient_cidr = \"10.14.14.0/24\"\nwireguard_listen = \"0.0.0.0:11011\"\n";
  auto config = load_ok(text);
  const std::string dumped = config->dump();
  std::size_t last = 0;
  // The expected order has the plain keys before the sections. TOML needs this, since a key that
  // follows a header belongs to that table.
  for (const char* key : {"netns", "dhcp", "udp_whitelist", "[network_identity]", "[vpn_portal_config]", "[flags]",
                          "[source]"}) {
    std::size_t at = dumped.find(key);
    ASSERT_NE(at, std::string::npos) << key << " in\n" << dumped;
    // Each key must be found no earlier than the one before it; `last` carries that position
    // through the loop.
    EXPECT_GE(at, last) << key << " out of order in\n" << dumped;
    last = at;
  }
  // The dump is compared with its own reload and not with the input, which has another order and
  // lacks the completed identity. Loading and dumping again must change nothing.
  EXPECT_EQ(load_ok(dumped)->dump(), dumped);
}

}  // namespace
}  // namespace tarnwick::config

// Dialog input fields, the remote-ID formatter, the validation rules (checked against Python's re), the whitelist
// entry rules (against re and ipaddress) and the configuration string (against Python's base64 and json).

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "dialog_test_support.hpp"
#include "velmora/testing/oracle.hpp"
#include "velmora/ui/common/dialog_fields.hpp"
#include "velmora/ui/common/id_format.hpp"
#include "velmora/ui/common/security_dialogs.hpp"
#include "velmora/ui/common/server_config.hpp"
#include "velmora/ui/common/two_factor_dialogs.hpp"
#include "velmora/ui/common/validation_rules.hpp"

namespace velmora::ui::common {
namespace {

using testing::DialogWindow;

// Tests the rules behind the dialogs' text input by feeding the same samples to our code and to
// Python or Node and comparing the answers. Samples go to an oracle script on standard input, as
// JSON where they may hold blanks or line breaks, and this helper returns its output line by line
// for comparison by index. The field tests instead type through a shared TextController and count
// the callbacks. Expected values written into the tests cover what the oracles are not asked.
std::vector<std::string> oracle_lines(const std::string& script, const std::string& input,
                                      const std::vector<std::string>& args = {}) {
  const auto result = velmora::testing::run_oracle(script, args, input);
  // A function that returns a value cannot use ASSERT, so after a failed script the lines read so
  // far are still returned. Callers therefore compare the number of lines before they index them.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FormatId, GroupsDigitsInThreesFromTheRight) {
  struct Case {
    const char* typed;
    const char* shown;
  };
  // Blanks are removed before grouping, so "12 34" becomes "1 234". A suffix of a backslash or
  // slash and "r" stays attached and is not counted as digits, and text that is no number comes
  // back as typed, blanks included.
  for (const Case c : {Case{"123456789", "123 456 789"}, Case{"1234567", "1 234 567"}, Case{"123", "123"},
                       Case{"12 34", "1 234"}, Case{"123456789\\r", "123 456 789\\r"},
                       Case{"123456789/r", "123 456 789/r"}, Case{"abc def", "abc def"}, Case{"", ""},
                       Case{"1234", "1 234"}}) {
    EXPECT_EQ(formatID(c.typed), c.shown) << c.typed;
  }
}

TEST(IdFormatter, KeepsTheCursorsDistanceFromTheEnd) {
  IDTextInputFormatter formatter;
  // "123 456" with the cursor after "12", a "9" typed there: "1293456" -> "1 293 456", 4 characters right of it.
  TextEditingValue old_value{"123 456", 2, 2};
  // The cursor stands after the 9, 5 characters from the end of these 8. The result has 9
  // characters, so its cursor must be at 4, again just after the 9, although a blank was inserted
  // before it.
  TextEditingValue typed{"1293 456", 3, 3};
  const TextEditingValue out = formatter.formatEditUpdate(old_value, typed);
  EXPECT_EQ(out.text, "1 293 456");
  EXPECT_EQ(out.text.size() - out.selection_extent, typed.text.size() - typed.selection_extent);
  EXPECT_EQ(formatter.formatEditUpdate(old_value, TextEditingValue{"", 0, 0}).text, "");
  const TextEditingValue same{"123 456", 1, 1};
  EXPECT_EQ(formatter.formatEditUpdate(same, same), same) << "an unchanged text is answered unchanged";
}

TEST(PasswordInput, DefaultTitleAndHintAreTranslatedAndTheEyeFlipsVisibility) {
  DialogWindow w;
  auto controller = std::make_shared<TextController>("secret");
  PasswordInput input(controller, true);
  int redraws = 0;
  // The node is kept in a variable because the reference taken from it below must not outlive it.
  Node node = input.node(w.env, std::nullopt, [&] { ++redraws; });
  const auto& field = std::get<FieldNode>(node.v);
  EXPECT_EQ(field.label, "T(Password)");
  EXPECT_EQ(field.hint, "T(Enter your password)");
  EXPECT_TRUE(field.obscured) << "hidden every time the field is made";
  // The toggle changes the PasswordInput and asks for a redraw; the new state is read from a node
  // made afterwards, as a redraw would do.
  field.on_toggle_visible();
  EXPECT_EQ(redraws, 1);
  EXPECT_FALSE(std::get<FieldNode>(input.node(w.env, std::nullopt, {}).v).obscured);
  // A title given by the caller is translated like the default one.
  PasswordInput titled(controller, false, "PIN", "");
  EXPECT_EQ(std::get<FieldNode>(titled.node(w.env, std::nullopt, {}).v).label, "T(PIN)");
}

TEST(TwoFaField, ReadyOnSixDigitsErrorPastSixClearedOnlyBelowSix) {
  DialogWindow w;
  auto code = std::make_shared<TextController>();
  int ready = 0, changes = 0, redraws = 0;
  // The field listens to the controller, so each setText below acts like typing. The three
  // counters tell edits, redraw requests and completed codes apart.
  Dialog2FaField field(w.env, code, [&] { ++changes; }, [&] { ++redraws; }, [&] { ++ready; });
  for (const char* typed : {"1", "12", "123", "1234", "12345"}) code->setText(typed);
  EXPECT_EQ(ready, 0);
  code->setText("123456");
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(field.isReady());
  code->setText("1234567");
  // Seven digits set the error as soon as the text changes, without a submit.
  EXPECT_EQ(field.ownError(), std::optional<std::string>("T(2FA code must be 6 digits.)"));
  code->setText("123456");
  EXPECT_EQ(ready, 2) << "six digits again fire the ready callback";
  EXPECT_TRUE(field.ownError().has_value()) << "but the error stays until the code is shorter than six";
  code->setText("12345");
  EXPECT_FALSE(field.ownError().has_value());
  // Taken after the last edit, so only the text with added blanks could raise the count.
  const int before = changes;
  code->setText(" 12345 ");
  EXPECT_EQ(changes, before) << "blanks added around the code are no edit";
  // The formatter drops what is not a digit, as typed or pasted.
  const TextEditingValue pasted = digits_only({}, TextEditingValue{"12a456", 6, 6});
  // The "a" before the cursor is dropped, so the cursor moves from 6 to 5 and stays at the end of
  // the text.
  EXPECT_EQ(pasted.text, "12456");
  EXPECT_EQ(pasted.selection_extent, 5u);
}

// The blanks that a code field does not count as an edit, against Node's String.prototype.trim (ECMAScript's white
// space and line terminators) over every character of the basic plane. NEL (U+0085), which ECMAScript does not count,
// is a blank of the trim every dialog here uses, so it is left out of the comparison.
TEST(VerificationCodeField, BlanksAroundTheCodeAreNoEditAsNodeTrimsThem) {
  auto code = std::make_shared<TextController>();
  int reports = 0;
  // The callback only counts: whether the field reports an edit is all this test looks at.
  DialogVerificationCodeField field(code, "code", [&](const std::function<void()>&, std::optional<std::string>&) {
    ++reports;
  }, {});
  // Collects the code points that cause no report, in decimal and one per line, the same format
  // the Node script prints.
  std::string blanks;
  for (char32_t c = 1; c < 0x10000; ++c) {
    // Surrogates stand for no character by themselves and have no valid UTF-8 form, so both sides
    // skip them.
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0x85) continue;
    std::string ch;  // UTF-8 by hand: Qt's conversion from UCS-4 would take U+FEFF for a byte-order mark and drop it
    if (c < 0x80) {
      ch = {static_cast<char>(c)};
    } else if (c < 0x800) {
      // Two bytes, the upper bits in the first: U+00A0 gives C2 A0.
      ch = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      // Three bytes of 4, 6 and 6 bits: U+3000 gives E3 80 80.
      ch = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
    }
    code->setText("12345");
    // Counted after the reset to "12345", because the reset may itself be reported as an edit when
    // the previous character was no blank.
    const int before = reports;
    code->setText("12345" + ch);
    code->setText(ch + "12345" + ch);
    // A character counts as a blank only if neither text was reported, the one with it at the end
    // and the one with it on both sides. The script joins the same two conditions.
    if (reports == before) blanks += std::to_string(static_cast<unsigned>(c)) + "\n";
  }
  const auto node = velmora::testing::run_process(
      {velmora::testing::node_program(), "-e",
       "let out='';for(let c=1;c<0x10000;++c){if((c>=0xD800&&c<=0xDFFF)||c==0x85)continue;"
       "const ch=String.fromCharCode(c);if(('12345'+ch).trim()==='12345'&&(ch+'12345'+ch).trim()==='12345')"
       "out+=c+'\\n';}process.stdout.write(out);"});
  ASSERT_EQ(node.exit_code, 0) << node.err;
  EXPECT_EQ(blanks, node.out);
  // Two empty lists would also be equal; this makes sure the oracle found something.
  EXPECT_NE(node.out.find(std::to_string(0x3000) + "\n"), std::string::npos) << "the oracle counts U+3000 as a blank";
}

TEST(EmailCodeField, SixCharactersOfAnyKindAreComplete) {
  DialogWindow w;
  auto code = std::make_shared<TextController>();
  int ready = 0;
  DialogEmailCodeField field(w.env, code, [] {}, [&] { ++ready; }, [] {});
  // Letters in both cases and digits are accepted together, unlike in the 2FA field.
  code->setText("ab12CD");
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(field.isReady());
  EXPECT_FALSE(field.ownError().has_value());
  // Characters, not bytes: five characters of six bytes are not yet a code, six of eight bytes are one.
  code->setText("ab12\xC3\xA9");
  EXPECT_EQ(ready, 1);
  EXPECT_FALSE(field.isReady());
  code->setText("ab12\xC3\xA9\xC3\xA9");
  EXPECT_EQ(ready, 2);
  EXPECT_TRUE(field.isReady());
  EXPECT_FALSE(field.ownError().has_value()) << "six characters are no error";
  // Seven characters in nine bytes: the first length past the limit sets the error.
  code->setText("ab12\xC3\xA9\xC3\xA9x");
  EXPECT_EQ(field.ownError(), std::optional<std::string>("T(Email verification code must be 6 characters.)"));
}

TEST(ValidationRules, ChangeIdRulesMatchPythonRe) {
  DialogWindow w;
  // The order of the rules matters below: 0 is the first letter, 1 the length and 2 the allowed
  // characters.
  const auto rules = change_id_rules(w.env);
  const std::vector<std::string> texts = {"ab12_-XY", "1abcdef", "abc", "abc def", "", "abcdefghijklmnop",
                                          "abcdefghijklmnopq", "ab\xC3\xA9" "cdef", "abcdef\n", "_abcdef"};
  // Each text gives two queries, so its verdicts are at 2 * i and 2 * i + 1. JSON quoting keeps
  // the text with a line break on one line; unquoted it would shift all later verdicts.
  std::string input;
  for (const auto& t : texts) {
    input += "id-rule 0 " + nlohmann::json(t).dump() + "\n";
    input += "id-rule 1 " + nlohmann::json(t).dump() + "\n";
  }
  const auto verdicts = oracle_lines("whitelist.py", input);
  ASSERT_EQ(verdicts.size(), texts.size() * 2);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(rules[0]->validate(texts[i]), verdicts[2 * i] == "1") << "starts with a letter: " << texts[i];
    EXPECT_EQ(rules[2]->validate(texts[i]), verdicts[2 * i + 1] == "1") << "allowed characters: " << texts[i];
  }
  EXPECT_FALSE(rules[2]->validate("")) << "a pattern rule fails on the empty text even when it matches it";
  // The name is translated first and then gets its numbers, so the translation key itself holds
  // placeholders.
  EXPECT_EQ(rules[1]->name(), "T(length 6 to 16)") << "the numbers go into the translated text";
  LengthRangeValidationRule range("length %min% to %max%", 6, 16);
  EXPECT_EQ(range.name(), "length 6 to 16");
  // Both ends of the range are included. Three emoji of two code units each make 6 and pass, while
  // counting code points would give 3 and fail.
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
           {"12345", false}, {"123456", true}, {std::string(16, 'a'), true}, {std::string(17, 'a'), false},
           {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", true}}) {
    EXPECT_EQ(range.validate(text), ok) << text << " (lengths count UTF-16 code units)";
  }
}

TEST(ValidationRules, CaseDigitAndMinimumRules) {
  UppercaseValidationRule upper("uppercase");
  LowercaseValidationRule lower("lowercase");
  DigitValidationRule digit("digit");
  MinCharactersValidationRule min8("length>=8", 8);
  // One matching character anywhere is enough for the case and digit rules; digits have no case
  // and satisfy neither letter rule.
  EXPECT_TRUE(upper.validate("aB1"));
  EXPECT_FALSE(upper.validate("ab1"));
  EXPECT_FALSE(upper.validate("123"));
  EXPECT_FALSE(lower.validate("AB1"));
  EXPECT_TRUE(lower.validate("\xC3\x9F"));  // sharp s: lower-case with a different upper-case form
  EXPECT_TRUE(upper.validate("\xC3\x89"));  // E with acute
  EXPECT_TRUE(digit.validate("x7"));
  EXPECT_FALSE(digit.validate("xyz"));
  EXPECT_TRUE(min8.validate("12345678"));
  EXPECT_FALSE(min8.validate("1234567"));
  // The chip is judged against the text passed in, so the same rule gives the pass colours for
  // "x7" and the fail colours for "x".
  const auto chip = std::get<ChipNode>(rule_chip(digit, "x7").v);
  EXPECT_EQ(chip.foreground, std::optional<Argb>(kRulePassText));
  EXPECT_EQ(std::get<ChipNode>(rule_chip(digit, "x").v).background, std::optional<Argb>(kRuleFailBackground));
}

TEST(Whitelist, IpEntriesMatchPythonReAndAgreeWithIpaddressWhereThePatternsAllow) {
  struct Case {
    const char* entry;
    bool valid;
  };
  // The refused entries sit just past a limit: octet 256, prefix 33 or 129, a ninth group. Prefix
  // 0, a leading zero in an octet and a trailing line break are refused as well.
  const Case cases[] = {{"192.168.1.0/24", true}, {"10.0.0.1", true},  {"10.0.0.1/0", false}, {"10.0.0.256", false},
                        {"::1/129", false},       {"01.2.3.4", false}, {"::1", true},         {"fe80::/10", true},
                        {"", false},              {"1:2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:7:8:9", false},
                        {"10.0.0.1/32", true},    {"10.0.0.1/33", false}, {"FFFF::1/128", true}, {"g::1", false},
                        {"10.0.0.1\n", false}};
  std::string input;
  for (const Case& c : cases) input += std::string("ip ") + nlohmann::json(c.entry).dump() + "\n";
  const auto verdicts = oracle_lines("whitelist.py", input);
  ASSERT_EQ(verdicts.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(is_valid_ip_entry(cases[i].entry), cases[i].valid) << cases[i].entry;
    // A verdict line holds two flags, the pattern's at position 0 and the one from ipaddress at
    // position 2.
    EXPECT_EQ(is_valid_ip_entry(cases[i].entry), verdicts[i][0] == '1') << "python re: " << cases[i].entry;
    // Every entry the patterns accept is an address or network for Python too.
    if (cases[i].valid) {
      // Checked in this direction only: the patterns may be stricter than ipaddress, but must not
      // let through what it rejects.
      EXPECT_EQ(verdicts[i][2], '1') << "ipaddress: " << cases[i].entry;
    }
  }
  // The text ends like a valid address and consists of hex digits and colons, so only the overlong
  // first group makes it invalid.
  EXPECT_FALSE(is_valid_ip_entry(std::string(100000, 'a') + "::1")) << "a pasted megabyte is refused at once";
}

TEST(Whitelist, SplitAndIdEntryRules) {
  // A run of separators splits once, so neither the comma with its blank nor the two line breaks
  // leave an empty entry.
  EXPECT_EQ(split_whitelist("abc, def;ghi\n\njkl"), (std::vector<std::string>{"abc", "def", "ghi", "jkl"}));
  // A leading separator does leave an empty first entry, so callers must expect one.
  EXPECT_EQ(split_whitelist(",10.0.0.1"), (std::vector<std::string>{"", "10.0.0.1"}));
  EXPECT_EQ(split_whitelist("a\xC2\xA0" "b"), (std::vector<std::string>{"a", "b"})) << "no-break space is a blank";
  EXPECT_TRUE(is_valid_id_entry("abc*"));
  EXPECT_FALSE(is_valid_id_entry("ab\x7F" "c"));
  // The control character takes two bytes in UTF-8, so the rule has to look at characters; the
  // ideographs below have bytes above 0x7F too and are allowed.
  EXPECT_FALSE(is_valid_id_entry("ab\xC2\x85" "c")) << "U+0085 is a C1 control";
  EXPECT_TRUE(is_valid_id_entry("\xE4\xBD\xA0\xE5\xA5\xBD"));
}

TEST(ServerConfigString, TheExampleAndRandomRecordsMatchPython) {
  const ServerConfig example{"abc", "", "", ""};
  // The base64 text is stored reversed, which is why its padding comes first.
  EXPECT_EQ(example.encode(), "==QfiIiOikXZrJCLiIiOikGchJCLiIiOikXYsVmciwiIjJWYiojI0N3boJye");
  // The records try what could differ between two encoders: outer blanks, quotes, backslashes,
  // tabs and characters outside ASCII.
  const std::vector<ServerConfig> records = {
      example,
      {"id.example.invalid:21116", "relay.example.invalid", "https://api.example.invalid", "OeVuKk5nlHiXp+APNn0Y3pC1Iwpwn44JGqrQCsWqmBw="},
      {" padded ", "r", "", "k"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "quote\"back\\slash", "tab\there", "a"}};
  std::string input;
  for (const auto& r : records) {
    // Python receives the fields already trimmed, while encode() below gets them untrimmed. Equal
    // strings therefore also show that encode() trims.
    const auto trimmed = nlohmann::json::array({trim_typed_text(r.idServer), trim_typed_text(r.relayServer),
                                                trim_typed_text(r.apiServer), trim_typed_text(r.key)});
    input += trimmed.dump() + "\n";
  }
  const auto encoded = oracle_lines("server_config.py", input);
  ASSERT_EQ(encoded.size(), records.size());
  std::string ours;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].encode(), encoded[i]) << i;
    ours += records[i].encode() + "\n";
    // Decoding Python's string keeps the check independent of our encoder; our own strings are
    // collected in ours for the opposite direction.
    auto back = ServerConfig::decode(encoded[i]);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->idServer, trim_typed_text(records[i].idServer));
    EXPECT_EQ(back->key, trim_typed_text(records[i].key));
  }
  // And Python reads our strings back to the same fields.
  const auto decoded = oracle_lines("server_config.py", ours, {"decode"});
  ASSERT_EQ(decoded.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Compared as parsed JSON, so spacing and escapes in the script's output do not matter. All
    // four fields are checked here, against two in the loop above.
    EXPECT_EQ(nlohmann::json::parse(decoded[i]),
              nlohmann::json::array({trim_typed_text(records[i].idServer), trim_typed_text(records[i].relayServer),
                                     trim_typed_text(records[i].apiServer), trim_typed_text(records[i].key)}));
  }
}

TEST(ServerConfigString, DecodeAcceptsPlainJsonEitherAlphabetAndMissingPaddingAndRefusesTheRest) {
  auto plain = ServerConfig::decode(R"({"host":"abc"})");
  ASSERT_TRUE(plain);
  // Fields the JSON leaves out become empty strings.
  EXPECT_EQ(*plain, (ServerConfig{"abc", "", "", ""}));
  auto nulls = ServerConfig::decode(R"({"host":"abc","relay":null})");
  ASSERT_TRUE(nulls);
  // Without its padding ("==" first once reversed) the example still decodes.
  auto unpadded = ServerConfig::decode("QfiIiOikXZrJCLiIiOikGchJCLiIiOikXYsVmciwiIjJWYiojI0N3boJye");
  ASSERT_TRUE(unpadded) << unpadded.error();
  EXPECT_EQ(unpadded->idServer, "abc");
  // A host that is a number is refused and not converted, and padding without any data is refused
  // like an empty text.
  for (const char* bad : {"not base64 at all!", R"({"host":5})", "WyJhIl0=" /* ["a"] reversed is no object */, "", "===="}) {
    EXPECT_FALSE(ServerConfig::decode(bad)) << bad;
  }
  EXPECT_EQ(clean_server_field(" https://myhost/ "), "https://myhost");
  EXPECT_EQ(clean_server_field("myhost:5000/"), "myhost:5000");
  // Only one trailing slash is removed.
  EXPECT_EQ(clean_server_field("a//"), "a/");
  // Trimmed of Unicode white space: what is copied from a web page or a chat often ends in a no-break space.
  const struct {
    const char* typed;
    const char* trimmed;
  } trims[] = {
      {"\xC2\xA0" "abc" "\xE3\x80\x80", "abc"},     // no-break space, ideographic space
      {"\xEF\xBB\xBF" "x" "\xC2\x85\t\n", "x"},    // byte-order mark, next line
      {"a" "\xC2\xA0" "b", "a" "\xC2\xA0" "b"},      // inside, kept
      {" \xFF ", "\xFF"},                          // no UTF-8: kept as it is
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},    // a zero-width space is no white space
      {" \xE2\x80\xAF ", ""},
  };
  for (const auto& t : trims) EXPECT_EQ(trim_typed_text(t.typed), t.trimmed) << t.typed;
  // Trimming has to come before the slash is removed: with the no-break space still at the end,
  // the slash would not be the last character.
  EXPECT_EQ(clean_server_field("myhost:5000/" "\xC2\xA0"), "myhost:5000");
  auto copied =
      ServerConfig::decode(trim_typed_text("==QfiIiOikXZrJCLiIiOikGchJCLiIiOikXYsVmciwiIjJWYiojI0N3boJye\u00a0"));
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(copied->idServer, "abc");
}


// The days a trusted device has left, as Python's exact integers give them: r = time + 90 days - now; "0" when r
// is negative, else r in days rounded half up. The core's times are outside input: one at either end of the 64-bit
// range gives its number of days (or "0"), never an overflow.
TEST(TrustedDeviceDays, AreTheWholeDaysLeftOfNinetyRoundedHalfUpAsPythonCountsThem) {
  constexpr std::int64_t kDay = 86'400'000, kNinety = 7'776'000'000, kNow = 1'766'300'000'000;
  // Worked through: equal times leave 90 days, exactly half a day left rounds up to 1, one
  // millisecond less gives 0, and 44.5 days give 45. With the largest 64-bit time, adding the 90
  // days would already overflow, and with the smallest, subtracting now would.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0},
      {kNow, kNow},
      {kNow - kNinety, kNow},                   // the moment it expires
      {kNow - kNinety - 1, kNow},               // one millisecond after
      {kNow - kNinety + kDay / 2, kNow},        // half a day left
      {kNow - kNinety + kDay / 2 - 1, kNow},
      {kNow - kDay * 45 - kDay / 2, kNow},
      {std::numeric_limits<std::int64_t>::max(), kNow},
      {std::numeric_limits<std::int64_t>::max(), 0},
      {std::numeric_limits<std::int64_t>::min(), kNow},
      {std::numeric_limits<std::int64_t>::min(), 0},
  };
  std::string input;
  for (const auto& [time, now] : cases) input += std::to_string(time) + " " + std::to_string(now) + "\n";
  // Python's integers have no upper limit, so the formula can be written directly even for the
  // extreme times. Adding half a day before the floor division rounds half up.
  const auto result = velmora::testing::run_python(
      "import sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    time, now = map(int, line.split())\n"
      "    r = time + 7776000000 - now\n"
      "    print(0 if r < 0 else (r + 43200000) // 86400000)\n",
      {}, input);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  for (const auto& [time, now] : cases) {
    // Kept as text because daysRemaining() returns the number as a string.
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    TrustedDevice device;
    device.time = time;
    EXPECT_EQ(device.daysRemaining(now), expected) << "time " << time << ", now " << now;
  }
}

TEST(TwoFactorSecret, IsTheFirstMatchOfTheSecretPatternAsPythonReFindsIt) {
  const std::vector<std::string> uris{
      "otpauth://totp/Velmora:me?secret=JBFHX9CSUMMI2IFV&issuer=Velmora",
      "otpauth://totp/Velmora:me?issuer=Velmora&secret=JBFHX9CSUMMI2IFV",
      "otpauth://totp/Velmora:me?secret=&secret=JBFHX9CSUMMI2IFV",  // an empty one first: the next is taken
      "otpauth://totp/Velmora:me?secret=&issuer=Velmora",
      "otpauth://totp/Velmora:me?secret=",
      "otpauth://totp/Velmora:me?issuer=Velmora",
      "secret=secret=AB&C",
      "",
  };
  std::string input;
  // Quoted as JSON, the empty URI still takes up a line of its own, so the answers stay in step
  // with the samples.
  for (const std::string& uri : uris) input += nlohmann::json(uri).dump() + "\n";
  const auto expected = oracle_lines("provisioning_secret.py", input);
  ASSERT_EQ(expected.size(), uris.size());
  for (std::size_t i = 0; i < uris.size(); ++i) {
    const auto ours = provisioning_secret(uris[i]);
    // No match is written as JSON null, which differs from a quoted string, so a missing secret
    // and an empty one cannot be confused.
    EXPECT_EQ(ours ? nlohmann::json(*ours).dump() : std::string("null"), expected[i]) << "python re: " << uris[i];
  }
}

}  // namespace
}  // namespace velmora::ui::common

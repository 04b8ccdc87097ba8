// The credential file: the reading rules, load and save with their failures, the file's rights, the trust scan,
// the key accessors and the secret that never shows.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "tarnwick/credential_manager/credential_manager.hpp"
#include "tarnwick/credential_manager/credential_proofs.hpp"
#include "velmora/log/capture.hpp"
#include "velmora/testing/temp_dir.hpp"

namespace {

using namespace tarnwick::credential_manager;

// Entry "a" uses the object form with values unlike the defaults, "b" the array form with an empty
// secret and the largest expiry. The reader takes keys as plain strings and does not check their
// length or Base64.
const char* kFull = R"({
  "a": {"pubkey": "cGs=", "secret": "c2s=", "groups": ["g1", "g2"], "allow_relay": true,
        "allowed_proxy_cidrs": ["10.0.0.0/8"], "reusable": false, "expiry_unix": 100, "created_at_unix": -5},
  "b": ["cGsy", "", [], false, [], true, 9223372036854775807, 0]
})";

TEST(CredentialFile, ReadsObjectsAndArraysOfTheEightFields) {
  auto parsed = parse_credential_file(kFull);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  const CredentialEntry& a = parsed->at("a");
  EXPECT_EQ(a.pubkey, "cGs=");
  EXPECT_EQ(a.secret, "c2s=");
  EXPECT_EQ(a.groups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_TRUE(a.allow_relay);
  EXPECT_EQ(a.allowed_proxy_cidrs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_FALSE(a.reusable);
  EXPECT_EQ(a.expiry_unix, 100);
  EXPECT_EQ(a.created_at_unix, -5);
  // The parser delivers this number as unsigned; it is the largest that read_i64 accepts.
  EXPECT_EQ(parsed->at("b").expiry_unix, INT64_MAX);
  EXPECT_TRUE(parsed->at("b").reusable);
}

TEST(CredentialFile, ReadingRules) {
  // Leaves out `secret` and `reusable` and has no braces of its own, so that a case can append
  // further fields, including a repeated one.
  const std::string entry = R"("pubkey": "k", "groups": [], "allow_relay": false, "allowed_proxy_cidrs": [],
                               "expiry_unix": 1, "created_at_unix": 0)";
  struct Case {
    std::string text;
    std::string error;  // a part of the error, or empty when the text reads
  };
  // The order of checks shows in some cases: {"pubkey": 5} reports the wrong type although other
  // fields are missing. 9223372036854775808 is one above the 64-bit maximum, still an integer to
  // the parser, and is refused for its range.
  const Case cases[] = {
      {"  {}  \n", ""},
      {"{\"x\": {" + entry + "}}", ""},  // secret and reusable may be missing
      {"{\"x\": {" + entry + ", \"other\": [1, {\"deep\": 2}]}}", ""},
      {"{\"x\": {" + entry + ", \"other\": 1, \"other\": 2}}", ""},  // an ignored member may repeat
      {"{\"x\": {" + entry + "}, \"x\": {" + entry + ", \"secret\": \"s\"}}", ""},
      {"[]", "invalid type: sequence, expected a map"},
      {"\"text\"", "invalid type: string \"text\""},
      {"{} {}", "parse error"},
      {"{\"x\": {" + entry + ", \"pubkey\": \"k2\"}}", "duplicate field `pubkey`"},
      {"{\"x\": {\"pubkey\": \"k\"}}", "missing field `groups`"},
      {"{\"x\": {" + entry + ", \"reusable\": 1}}", "invalid type: integer `1`, expected a boolean"},
      {R"({"x": {"pubkey": "k", "groups": [], "allow_relay": "yes", "allowed_proxy_cidrs": [], "expiry_unix": 1,
         "created_at_unix": 0}})", "expected a boolean"},
      {R"({"x": {"pubkey": "k", "groups": [], "allow_relay": false, "allowed_proxy_cidrs": [],
         "expiry_unix": 1.5, "created_at_unix": 0}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"x": {"pubkey": "k", "groups": [], "allow_relay": false, "allowed_proxy_cidrs": [],
         "expiry_unix": 9223372036854775808, "created_at_unix": 0}})", "expected i64"},
      {R"({"x": ["k", "", [], false, [], true, 1]})", "invalid length 7, expected struct CredentialEntry with 8 elements"},
      {R"({"x": 5})", "invalid type: integer `5`, expected struct CredentialEntry"},
      {R"({"x": {"pubkey": 5}})", "expected a string"},
  };
  for (const Case& c : cases) {
    auto r = parse_credential_file(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << "\n" << (r ? "" : r.error());
    } else {
      // Stops the test here on a wrongly accepted text, as the next line needs an error to look
      // at.
      ASSERT_FALSE(r) << c.text;
      // Compares a part only, because the parser's own messages also carry a position and further
      // details.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  // Of an id given twice the later member wins.
  auto twice = parse_credential_file("{\"x\": {" + entry + "}, \"x\": {" + entry + ", \"secret\": \"s\"}}");
  // The table above shows merely that such a text reads; this shows which of the two entries was
  // kept.
  EXPECT_EQ(twice->at("x").secret, "s");
}

TEST(CredentialFile, WritesThePrettyFormAndReadsItBack) {
  // An empty store is written as two braces without a line break, and still has to read back as an
  // object.
  EXPECT_EQ(write_credential_file({}), "{}");
  CredentialMap one;
  CredentialEntry e;
  e.pubkey = "k";
  e.groups = {"g"};
  e.expiry_unix = 5;
  one["id"] = e;
  // A single entry makes the exact text comparable, since the order of several ids in an unordered
  // map is not fixed.
  EXPECT_EQ(write_credential_file(one),
            "{\n  \"id\": {\n    \"pubkey\": \"k\",\n    \"secret\": \"\",\n    \"groups\": [\n      \"g\"\n    ],\n"
            "    \"allow_relay\": false,\n    \"allowed_proxy_cidrs\": [],\n    \"reusable\": true,\n"
            "    \"expiry_unix\": 5,\n    \"created_at_unix\": 0\n  }\n}");
  auto back = parse_credential_file(write_credential_file(*parse_credential_file(kFull)));
  ASSERT_TRUE(back);
  // Compares maps rather than texts for the same reason. Entry equality covers the eight fields,
  // so a lost secret or a default put in place of `reusable` false would show.
  EXPECT_EQ(*back, *parse_credential_file(kFull));
}

// Goes through the outcomes of loading and saving in turn. The later blocks reuse one path, so
// each finds what the block before left there.
TEST(CredentialFile, LoadAndSaveOnDisk) {
  velmora::testing::TempDir dir("credentials");
  velmora::log::ScopedLogCapture logs;
  {
    CredentialManager missing(dir / "none.json");
    missing.load_from_file();
    EXPECT_TRUE(missing.read([](const CredentialMap& m) { return m.empty(); }));
    // Counts records of any level: neither a warning nor the "loaded" message may appear for a
    // missing file.
    EXPECT_EQ(logs.records().size(), 0u);
  }
  {
    // A folder opens, but reading it fails: like any other unreadable file, an empty store and no message.
    std::filesystem::create_directory(dir / "folder.json");
    CredentialManager folder(dir / "folder.json");
    folder.load_from_file();
    EXPECT_TRUE(folder.read([](const CredentialMap& m) { return m.empty(); }));
    EXPECT_EQ(logs.records().size(), 0u);
  }
  const auto path = dir / "credentials.json";
  {
    // Valid JSON with the wrong top level, so it gets past the parser and fails on the map check.
    std::ofstream(path) << "[1, 2]";
    CredentialManager malformed(path);
    malformed.load_from_file();
    EXPECT_TRUE(malformed.read([](const CredentialMap& m) { return m.empty(); }));
    EXPECT_EQ(logs.count(velmora::log::Level::Warn, "failed to parse credentials file"), 1u);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[1, 2]");  // left untouched
  }
  {
    // The byte 0xff cannot occur in UTF-8. load_from_file returns before parsing, so this counts
    // as unreadable and gives no warning, unlike the malformed file above.
    std::ofstream(path) << "{\"x\": \"\xff\"}";
    CredentialManager not_utf8(path);
    // Drops the warning of the previous block, which would otherwise be counted here.
    logs.clear();
    not_utf8.load_from_file();
    EXPECT_EQ(logs.records().size(), 0u);
  }
  {
    // Does not load first: the save has to replace the broken file left by the block above.
    CredentialManager store(path);
    store.update([](CredentialMap& m) {
      CredentialEntry e;
      e.pubkey = "cGs=";
      e.secret = "c2VjcmV0";
      e.expiry_unix = 50;
      m["id"] = e;
    });
    EXPECT_TRUE(store.save_to_file());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The rights are checked on the final path, as they come with the renamed temporary file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file may remain. rfind with position 0 tests for a prefix, and the store itself
    // passes because its name ends before the second dot.
    for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_EQ(item.path().filename().string().rfind("credentials.json.", 0), std::string::npos) << item.path();
    }
    // A second manager on the same path, so the values must come from the disk and not from the
    // first one's memory.
    CredentialManager again(path);
    logs.clear();
    again.load_from_file();
    EXPECT_EQ(logs.count("loaded credentials from " + path.string()), 1u);
    EXPECT_EQ(again.read([](const CredentialMap& m) { return m.at("id").secret; }), "c2VjcmV0");
    EXPECT_TRUE(again.has_unexpired_pubkey("cGs=", 49));
    EXPECT_FALSE(again.has_unexpired_pubkey("cGs=", 50));  // expiry equal to now: expired
    // The expiry is 50, so the entry counts at 49 and is gone at 50, in step with
    // has_unexpired_pubkey.
    EXPECT_EQ(again.unexpired(49).size(), 1u);
    EXPECT_EQ(again.unexpired(50).size(), 0u);
    EXPECT_TRUE(again.remove("id"));
    EXPECT_FALSE(again.remove("id"));
  }
  {
    // The parent folder does not exist, so the temporary file cannot be created beside the target.
    // The failure has to show both in the result and as one warning.
    CredentialManager nowhere(dir / "no-such-folder" / "c.json");
    logs.clear();
    EXPECT_FALSE(nowhere.save_to_file());
    EXPECT_EQ(logs.count(velmora::log::Level::Warn, "failed to save credentials to disk"), 1u);
  }
}

TEST(CredentialFile, AFifoIsAnUnreadableStoreAndTheNextSaveReplacesIt) {
  // A FIFO nobody writes to: the read must not wait for a writer (the instance's start would hang on it), and
  // the store is empty without a message, as for any file that cannot be read.
  velmora::testing::TempDir dir("credentials");
  const auto path = dir / "credentials.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  velmora::log::ScopedLogCapture logs;
  CredentialManager store(path);
  // Shared with the thread, which may still be inside set_value when the test body ends; a promise
  // on this stack could be destroyed under it.
  auto loaded = std::make_shared<std::promise<void>>();
  auto done = loaded->get_future();
  // Detached, because joining a thread stuck in open would hang the test instead of failing it.
  // `store` is captured by reference, so the test must not end before the load has returned.
  std::thread([&store, loaded] {
    store.load_from_file();
    loaded->set_value();
  }).detach();
  // Three seconds is the limit for a load that should return at once; a longer wait is taken as
  // blocking.
  const bool returned = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  if (!returned) {
    // Give the blocked open its writer, so that the read ends and the test can go on to report.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // Closing the only writer gives the reader its end of file, so the load can finish and
    // done.wait() returns.
    if (fd >= 0) ::close(fd);
    done.wait();
  }
  EXPECT_TRUE(returned) << "load_from_file waited for a writer of the FIFO";
  EXPECT_TRUE(store.read([](const CredentialMap& m) { return m.empty(); }));
  EXPECT_EQ(logs.records().size(), 0u);
  // The next save puts a regular file with the store in the FIFO's place.
  store.update([](CredentialMap& m) {
    CredentialEntry e;
    e.pubkey = "cGs=";
    e.expiry_unix = 9;
    m["id"] = e;
  });
  EXPECT_TRUE(store.save_to_file());
  struct stat st {};
  // lstat looks at the path itself, so a link left in its place would not pass as a regular file.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  CredentialManager again(path);
  again.load_from_file();
  // at() throws if the entry is missing, so this also shows that the replaced file was read again.
  EXPECT_EQ(again.read([](const CredentialMap& m) { return m.at("id").expiry_unix; }), 9);
}

TEST(CredentialFile, TheSecretNeverShowsInTheDebugForm) {
  CredentialEntry e;
  e.pubkey = "cGs=";
  e.secret = "TOP-SECRET-VALUE";
  const std::string text = debug_string(e);
  // Looks for a part of the secret, so a shortened form of it would be caught too.
  EXPECT_EQ(text.find("TOP-SECRET"), std::string::npos);
  EXPECT_NE(text.find("secret: ***"), std::string::npos);
  EXPECT_NE(text.find("pubkey: \"cGs=\""), std::string::npos);
}

TEST(LocalStaticKeys, AccessorsDecodeOrSayWhy) {
  ::common::SecureModeConfig config;
  // A fresh config has neither field set, which must give the "not set" text and not a decoding
  // error.
  EXPECT_EQ(get_local_private_key(config).error().message(), "local private key is not set");
  EXPECT_EQ(get_local_public_key(config).error().message(), "local public key is not set");
  config.set_local_private_key("AAAAAAAAAAAAAAAAAAAAAA==");  // 16 bytes
  EXPECT_EQ(get_local_private_key(config).error().message(), "invalid private key length: 16");
  config.set_local_private_key("not base64!");
  auto bad = get_local_private_key(config);
  // The message must match exactly, which proves that the rejected private text is not quoted; the
  // public case below does quote its input.
  EXPECT_EQ(bad.error().message(), "failed to decode private key");
  EXPECT_EQ(bad.error().chain().size(), 2u);  // the decoder's error is the cause
  // Four Base64 characters decode to three bytes, hence the length in the message.
  config.set_local_public_key("AAAA");
  EXPECT_EQ(get_local_public_key(config).error().message(), "invalid public key length: 3");
  config.set_local_public_key("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");  // its last "=" missing
  EXPECT_EQ(get_local_public_key(config).error().message(),
            "failed to decode public key: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  // The decoded key begins with 1 and ends with 32, so checking both ends reveals a reversed or
  // shifted copy.
  config.set_local_public_key("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
  auto good = get_local_public_key(config);
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)[0], 1);
  EXPECT_EQ((*good)[31], 32);
}

}  // namespace

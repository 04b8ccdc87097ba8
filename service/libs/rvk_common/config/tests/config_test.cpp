// The first record: paths, the first-use load, the store procedure and the whole-record operations.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "service/config/app_name.hpp"
#include "service/config/config_file.hpp"
#include "service/config/local_config.hpp"
#include "service/config/permanent_password.hpp"
#include "oracle_util.hpp"
#include "service/config/protection.hpp"
#include "store_fixture.hpp"

namespace service::config::testing {
namespace {

using velmora::log::Level;
using velmora::testing::read_file;
using velmora::testing::write_file;

class ConfigTest : public StoreTest {};

TEST_F(ConfigTest, PathsFollowTheApplicationName) {
  EXPECT_EQ(Config::file_path(""), config_file());
  EXPECT_EQ(Config::file_path("2"), config_file("2"));
  EXPECT_EQ(Config::file_path("_local"), config_file("_local"));
  set_app_name("My App");
  EXPECT_EQ(Config::file_path(""), home() / "Library/Preferences/com.quorvel.My-App/My App.toml");
  set_app_name("a.b");
  EXPECT_EQ(Config::file_path(""), home() / "Library/Preferences/com.quorvel.a.b/a.b.toml");
  EXPECT_EQ(Config::file_path("2"), home() / "Library/Preferences/com.quorvel.a.b/a.b2.toml");
  set_product_app_name();
  EXPECT_EQ(Config::path("x"), home() / "Library/Preferences/com.quorvel.Velmora/x");
  EXPECT_EQ(Config::log_path(), home() / "Library/Logs/Velmora");
}

TEST_F(ConfigTest, EmptyHomeVariableFallsBackToTheUserDatabase) {
  facts_->home_env = "";
  facts_->real_user_home = std::filesystem::path("/var/root");
  EXPECT_EQ(Config::file_path(""), "/var/root/Library/Preferences/com.quorvel.Parlane/Parlane.toml");
  facts_->real_user_home = velmora::err(system_facts::SystemError{system_facts::SystemErrorKind::NotFound, "none"});
  EXPECT_TRUE(Config::file_path("").empty());
  EXPECT_TRUE(Config::log_path().empty());
  // Without a home nothing can be stored, and saying so is all that happens.
  Config::store(Config{});
  EXPECT_TRUE(logs_.contains(Level::Error, "Failed to store  config: Bad configuration directory: \"\" is a root or prefix"));
}

TEST_F(ConfigTest, NoFileMakesAnIdAndStoresItProtected) {
  EXPECT_EQ(Config::get_id(), "1");  // bytes 2-5 of 02:42:20:00:00:01
  EXPECT_EQ(logs_.count(Level::Warn, "ID is invalid, generating new one"), 1u);
  ASSERT_TRUE(exists(config_file()));
  const std::string text = read_file(config_file());
  EXPECT_EQ(text.find("\nid ="), std::string::npos);
  auto stored = Config::from_toml(text);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->enc_id.starts_with("00"));
  EXPECT_EQ(unprotect_text(stored->enc_id).text, "1");
  struct stat info {};
  ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, AnOpeningEncIdIsUsedWithoutRewrite) {
  Config record;
  record.enc_id = protect_text("987654321", 128);
  write_file(config_file(), record.to_toml());
  const std::string before = read_file(config_file());
  EXPECT_EQ(Config::get_id(), "987654321");
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_EQ(logs_.count(Level::Warn, "ID is invalid, generating new one"), 0u);
}

TEST_F(ConfigTest, APlainIdIsMovedIntoEncId) {
  write_file(config_file(), "id = '555'\n");
  EXPECT_EQ(Config::get().id, "555");
  auto stored = Config::from_toml(read_file(config_file()));
  EXPECT_TRUE(stored->id.empty());
  EXPECT_EQ(unprotect_text(stored->enc_id).text, "555");
}

TEST_F(ConfigTest, AFileFromAnotherMachineGetsANewId) {
  // Sealed by PyNaCl under another machine's key.
  const std::string enc_id =
      oracle_line("nacl_fields.py", {"seal", to_hex("11111111-2222-3333-4444-555555555555"), to_hex("42")});
  write_file(config_file(), "enc_id = '" + enc_id + "'\n");
  EXPECT_EQ(Config::get_id(), "1");
  EXPECT_EQ(logs_.count(Level::Warn, "ID is invalid, generating new one"), 1u);
}

TEST_F(ConfigTest, UnchangedSecretsKeepTheirProtectedText) {
  Config::get();
  restart_process();  // the live record now holds the enc_id read from the file
  Config record = Config::get();
  record.password = "plain secret";
  ASSERT_TRUE(Config::set(record));
  const auto first = Config::from_toml(read_file(config_file())).value();
  record.key_confirmed = true;
  ASSERT_TRUE(Config::set(record));
  const auto second = Config::from_toml(read_file(config_file())).value();
  EXPECT_EQ(first.enc_id, second.enc_id);
  EXPECT_EQ(first.password, second.password);
  EXPECT_TRUE(second.password.starts_with("00"));
  EXPECT_EQ(unprotect_text(second.password).text, "plain secret");
  EXPECT_TRUE(second.key_confirmed);
}

TEST_F(ConfigTest, EmptyOrOverlongIdsAreWrittenAsEmptyEncId) {
  Config record = Config::get();
  record.id = "";
  Config::store(record);
  EXPECT_EQ(Config::from_toml(read_file(config_file()))->enc_id, "");
  record.id = std::string(129, '7');
  Config::store(record);
  EXPECT_EQ(Config::from_toml(read_file(config_file()))->enc_id, "");
  record.id = std::string(128, '7');
  Config::store(record);
  EXPECT_EQ(unprotect_text(Config::from_toml(read_file(config_file()))->enc_id).text, record.id);
}

TEST_F(ConfigTest, UnusableHashStorageIsClearedInTheFileOnly) {
  // Hash storage needs a salt: without one the store writes password and salt empty.
  Config record = Config::get();
  record.password = oracle_line("nacl_fields.py", {"hash", to_hex(facts_->uuid.value()), "pw", "salt"});
  record.salt = "";
  ASSERT_TRUE(Config::set(record));
  EXPECT_TRUE(logs_.contains(Level::Error, "Clearing invalid permanent password storage before storing config: "
                                           "Permanent password hash storage requires a non-empty salt"));
  auto stored = Config::from_toml(read_file(config_file())).value();
  EXPECT_EQ(stored.password, "");
  EXPECT_EQ(stored.salt, "");
  EXPECT_EQ(Config::get().password, record.password);
}

TEST_F(ConfigTest, SetWithAnEqualRecordWritesNothing) {
  Config record = Config::get();
  std::filesystem::remove(config_file());
  EXPECT_FALSE(Config::set(record));
  EXPECT_FALSE(exists(config_file()));
  record.keys_confirmed = {{"b", true}, {"a", false}};
  EXPECT_TRUE(Config::set(record));
  Config reordered = record;
  reordered.keys_confirmed.clear();
  reordered.keys_confirmed["a"] = false;
  reordered.keys_confirmed["b"] = true;
  EXPECT_FALSE(Config::set(reordered));
}

TEST_F(ConfigTest, SetWithANewKeyPairEmptiesTheCache) {
  auto pair = Config::get_key_pair();
  service::config::testing::wait_for_background_stores();
  Config record = Config::get();
  record.key_confirmed = true;
  ASSERT_TRUE(Config::set(record));
  EXPECT_EQ(logs_.count(Level::Info, "key pair cache invalidated"), 0u);
  record.key_pair = {{1, 2, 3}, {4, 5, 6}};
  ASSERT_TRUE(Config::set(record));
  EXPECT_EQ(logs_.count(Level::Info, "key pair cache invalidated"), 1u);
  EXPECT_EQ(Config::get_key_pair(), record.key_pair);
  EXPECT_NE(pair, record.key_pair);
}

TEST_F(ConfigTest, ARejectedFileIsKeptBesideItself) {
  Config record;
  record.enc_id = protect_text("424242", 128);
  const std::string damaged = "enc_id = 'again'\n" + record.to_toml();
  write_file(config_file(), damaged);
  EXPECT_EQ(Config::get_id(), "1");  // the file was rejected whole, so a new id is made
  EXPECT_TRUE(logs_.contains(Level::Error, "Failed to load config '" + config_file().string() +
                                               "': Bad TOML data: duplicate field `enc_id`"));
  std::filesystem::path kept = config_file();
  kept += ".bad";
  ASSERT_TRUE(exists(kept));
  EXPECT_EQ(read_file(kept), damaged);
}

// The files hold the id, the password storage, the unlock PIN, the proxy password and the trusted devices: each
// store leaves them, and the copy of a rejected file, readable and writable by their owner alone, whatever the
// file-creation mask and whatever mode a damaged file had.
TEST_F(ConfigTest, StoredFilesAndKeptCopiesAreForTheirOwnerOnly) {
  const mode_t mask = ::umask(0);
  const struct {
    std::string suffix;
    std::function<void()> store;
  } cases[] = {
      {"", [] { Config::set_id("77"); }},
      {"2", [] { Config::set_unlock_pin("1234"); }},
      {"_local", [] { LocalConfig::set_option("theme", "dark"); }},
  };
  auto mode_of = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  };
  for (const auto& c : cases) {
    write_file(config_file(c.suffix), "rejected = \n");
    ::chmod(config_file(c.suffix).c_str(), 0666);
    c.store();
    EXPECT_EQ(mode_of(config_file(c.suffix)), 0600u) << c.suffix;
    std::filesystem::path kept = config_file(c.suffix);
    kept += ".bad";
    EXPECT_EQ(read_file(kept), "rejected = \n") << c.suffix;
    EXPECT_EQ(mode_of(kept), 0600u) << c.suffix;
  }
  ::umask(mask);
}

// The trace log's form of the record: secrets masked, texts in the debug form (named escapes for tab, carriage
// return and NUL, \u{..} for the other controls, DEL and the C1 controls, all other UTF-8 as it is).
TEST_F(ConfigTest, TheTraceDiagnosticMasksSecretsAndQuotesTexts) {
  Config record;
  record.id = std::string("a\tb\r\0c", 6);
  record.enc_id = "q\"\\\n\x01\x7f\xC2\x85\xC3\xA9";
  record.password = "secret";
  record.salt = "pepper";
  record.key_pair = {velmora::Bytes{1}, velmora::Bytes{2}};
  record.keys_confirmed = {{"k\x1b", true}, {"z", false}};
  EXPECT_EQ(record.diagnostic(),
            "Config { id: \"a\\tb\\r\\0c\", enc_id: \"q\\\"\\\\\\n\\u{1}\\u{7f}\\u{85}\xC3\xA9\", password: \"-\", "
            "salt: \"-\", key_pair: \"-\", key_confirmed: false, keys_confirmed: {\"k\\u{1b}\": true, \"z\": false} }");
  write_file(config_file(), "salt = 'pepper'\n");
  Config::load();
  EXPECT_TRUE(logs_.contains(Level::Trace, "Config { id: \"\", enc_id: \"\", password: \"-\", salt: \"-\""));
}

TEST_F(ConfigTest, InvalidUtf8IsAReadFailure) {
  write_file(config_file(), "enc_id = '\xff'\n");
  EXPECT_EQ(Config::load(), Config{});
  EXPECT_TRUE(logs_.contains(Level::Error, "': Failed to read configuration file"));
}

// A directory where a configuration file should be opens but cannot be read: each record loads as its default and
// says why, instead of passing for an empty file.
TEST_F(ConfigTest, ADirectoryInTheFilesPlaceIsAReadFailure) {
  const struct {
    std::string suffix;
    std::function<bool()> loads_default;
  } cases[] = {
      {"", [] { return Config::load() == Config{}; }},
      {"2", [] { return Config2::load() == Config2{}; }},
      {"_local", [] { return LocalConfig::load() == LocalConfig{}; }},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(config_file(c.suffix));
    EXPECT_TRUE(c.loads_default()) << c.suffix;
    EXPECT_TRUE(logs_.contains(Level::Error, "Failed to load config '" + config_file(c.suffix).string() +
                                                 "': Failed to read configuration file"))
        << c.suffix;
    std::filesystem::path kept = config_file(c.suffix);
    kept += ".bad";
    EXPECT_FALSE(exists(kept)) << c.suffix;
  }
  EXPECT_EQ(logs_.count_prefix("Failed to keep"), 0u);
}

// A named pipe or a device where a configuration file should be holds no record: each load says so at once and
// gives the default record, instead of waiting for a writer to the pipe (which held the first access of the record,
// and every thread waiting for it, for good) or reading a device that may never end. The next store puts a file in
// its place.
TEST_F(ConfigTest, APipeOrDeviceInTheFilesPlaceIsAReadFailure) {
  const struct {
    std::string suffix;
    std::function<bool()> loads_default;
    std::function<void()> store;
  } files[] = {
      {"", [] { return Config::load() == Config{}; }, [] { Config::set_id("31"); }},
      {"2", [] { return Config2::load() == Config2{}; }, [] { Config::set_unlock_pin("4321"); }},
      {"_local", [] { return LocalConfig::load() == LocalConfig{}; }, [] { LocalConfig::set_option("theme", "dark"); }},
  };
  const struct {
    std::string kind;
    std::function<void(const std::filesystem::path&)> make;
  } kinds[] = {
      {"named pipe", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }},
      {"device", [](const std::filesystem::path& path) { std::filesystem::create_symlink("/dev/null", path); }},
  };
  std::filesystem::create_directories(config_dir());
  for (const auto& kind : kinds) {
    for (const auto& file : files) {
      restart_process();
      logs_.clear();
      const auto path = config_file(file.suffix);
      std::filesystem::remove(path);
      kind.make(path);
      auto loaded = std::async(std::launch::async, file.loads_default);
      if (loaded.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
        ADD_FAILURE() << kind.kind << " " << file.suffix << ": the load waits for a writer";
        const int writer = ::open(path.c_str(), O_WRONLY);  // lets the waiting load go on
        ::close(writer);
        loaded.get();
        continue;  // every further read of the pipe would wait as well
      }
      EXPECT_TRUE(loaded.get()) << kind.kind << " " << file.suffix;
      EXPECT_TRUE(logs_.contains(Level::Error, "Failed to load config '" + path.string() +
                                                   "': Failed to read configuration file"))
          << kind.kind << " " << file.suffix;
      std::filesystem::path kept = path;
      kept += ".bad";
      EXPECT_FALSE(exists(kept)) << kind.kind << " " << file.suffix;
      file.store();
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)))
          << kind.kind << " " << file.suffix;
    }
  }
  EXPECT_EQ(logs_.count_prefix("Failed to keep"), 0u);
}

// A file that exists but cannot be opened (a link that leads to itself) gives each record its default and the
// reason "Failed to load configuration file"; nothing is kept beside it, since nothing could be read.
TEST_F(ConfigTest, AFileThatCannotBeOpenedLoadsTheDefaultRecord) {
  const struct {
    std::string suffix;
    std::function<bool()> loads_default;
  } cases[] = {
      {"", [] { return Config::load() == Config{}; }},
      {"2", [] { return Config2::load() == Config2{}; }},
      {"_local", [] { return LocalConfig::load() == LocalConfig{}; }},
  };
  std::filesystem::create_directories(config_dir());
  for (const auto& c : cases) {
    const auto path = config_file(c.suffix);
    std::filesystem::create_symlink(path.filename(), path);
    EXPECT_TRUE(c.loads_default()) << c.suffix;
    EXPECT_EQ(logs_.count(Level::Error, "Failed to load config '" + path.string() + "': Failed to load configuration file"),
              1u)
        << c.suffix;
    std::filesystem::path kept = path;
    kept += ".bad";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(kept))) << c.suffix;
    EXPECT_TRUE(std::filesystem::is_symlink(path)) << c.suffix;
  }
}

// The three files are there but cannot be read at the first access of their records: the process has no
// descriptor left. Readers get the default records and no id is made; options and a whole first record (as
// configuration synchronisation pushes it, with a key confirmation) set meanwhile are kept in memory and their
// stores refused with a log line. Once a descriptor is free the next access reads the files: the device keeps its
// id, password and key pair, and what was set meanwhile joins what the files held, in memory and in the files.
// The favourites and the local options share one record: storing either keeps the other's latest value (a
// favourites list stored from a record read earlier put the options' old values back, and an option change the
// favourites' old list).
TEST_F(ConfigTest, FavouritesAndLocalOptionsKeepEachOthersChanges) {
  LocalConfig::set_option("velmora-favorite-order", "[]");
  LocalConfig::set_fav({"10.0.0.1", "vlr-2"});
  LocalConfig::set_option("velmora-favorite-order", R"(["vlr-2"])");
  EXPECT_EQ(LocalConfig::get_fav(), (std::vector<std::string>{"10.0.0.1", "vlr-2"}));
  service::config::testing::wait_for_background_stores();
  const LocalConfig stored = LocalConfig::load();
  EXPECT_EQ(stored.fav, (std::vector<std::string>{"10.0.0.1", "vlr-2"}));
  EXPECT_EQ(stored.options.at("velmora-favorite-order"), R"(["vlr-2"])");
}

TEST_F(ConfigTest, FilesThatCannotBeReadAtFirstAccessAreReadAgainAndNotReplaced) {
  const std::string id = Config::get_id();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Config::set_permanent_password("Secret-1"));
  const auto pair = Config::get_key_pair();
  service::config::testing::wait_for_background_stores();
  Config::set_option("before", "stored");
  LocalConfig::set_option("before", "stored");
  restart_process();
  const Config device = Config::get();  // as a process reads it from the file
  restart_process();
  logs_.clear();

  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  rlimit lowered = limits;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const Config while_unread = Config::get();
  const std::string id_while_unread = Config::get_id();
  Config::set_option("during", "unread");
  LocalConfig::set_option("during", "unread");
  const std::string option_while_unread = Config::get_option("during");
  const std::string local_while_unread = LocalConfig::get_option("during");
  Config pushed = Config::get();
  pushed.key_confirmed = true;
  pushed.keys_confirmed = {{"rs", true}};
  const bool pushed_set = Config::set(pushed);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);

  EXPECT_EQ(while_unread, Config{});
  EXPECT_EQ(id_while_unread, "");
  EXPECT_EQ(option_while_unread, "unread");
  EXPECT_EQ(local_while_unread, "unread");
  EXPECT_TRUE(pushed_set);
  for (const std::string suffix : {"", "2", "_local"}) {
    EXPECT_TRUE(logs_.contains(Level::Error, "Failed to load config '" + config_file(suffix).string() +
                                                 "': Failed to load configuration file"))
        << suffix;
  }
  for (const std::string suffix : {"", "2", "_local"}) {
    EXPECT_EQ(logs_.count(Level::Error, "Failed to store " + suffix + " config: Failed to write configuration file: "
                                        "it could not be read, and is kept until it reads again"),
              1u)
        << suffix;
  }
  EXPECT_EQ(logs_.count_prefix("ID is invalid"), 0u);

  Config expected = device;
  expected.key_confirmed = true;
  expected.keys_confirmed = {{"rs", true}};
  EXPECT_EQ(Config::get(), expected);
  EXPECT_EQ(Config::get_id(), id);
  EXPECT_EQ(Config::get_key_pair(), pair);
  EXPECT_TRUE(Config::has_permanent_password());
  EXPECT_EQ(Config::get_option("before"), "stored");
  EXPECT_EQ(Config::get_option("during"), "unread");
  EXPECT_EQ(LocalConfig::get_option("before"), "stored");
  EXPECT_EQ(LocalConfig::get_option("during"), "unread");
  const Config stored = Config::load();
  EXPECT_EQ(stored.enc_id, device.enc_id);
  EXPECT_EQ(stored.key_pair, pair);
  EXPECT_EQ(stored.password, device.password);
  EXPECT_EQ(stored.salt, device.salt);
  EXPECT_TRUE(stored.key_confirmed);
  EXPECT_EQ(stored.keys_confirmed, expected.keys_confirmed);
  const auto second = velmora::testing::run_oracle("toml_to_json.py", {config_file("2").string()});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(nlohmann::json::parse(second.out)["options"],
            nlohmann::json::parse(R"({"before":"stored","during":"unread"})"));
  const auto local = velmora::testing::run_oracle("toml_to_json.py", {config_file("_local").string()});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_EQ(nlohmann::json::parse(local.out)["options"],
            nlohmann::json::parse(R"({"before":"stored","during":"unread"})"));
}

TEST_F(ConfigTest, AFailedStoreLeavesTheFileAndKeepsTheRecord) {
  Config record = Config::get();
  const std::string before = read_file(config_file());
  // A file where the directory should be makes every store fail without needing another user.
  set_app_name("Blocked");
  write_file(home() / "Library/Preferences/com.quorvel.Blocked", "not a directory");
  record.salt = "changed";
  Config::store(record);
  EXPECT_TRUE(logs_.contains(Level::Error, "Failed to store  config: Failed to create directory"));
  set_app_name(kInitialAppName);
  EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(ConfigTest, TemporaryNamesCarryProcessThreadAndTime) {
  const auto target = config_dir() / "Parlane.toml";
  const auto temporary = temporary_store_path(target);
  EXPECT_EQ(temporary.parent_path(), config_dir());
  const std::string name = temporary.filename().string();
  ASSERT_TRUE(name.starts_with("Parlane." + std::to_string(::getpid()) + "_")) << name;
  EXPECT_EQ(std::count(name.begin(), name.end(), '_'), 2) << name;
  EXPECT_EQ(name.find('/'), std::string::npos);
  // A file already at a candidate is never the one written: the store leaves it alone.
  write_file(temporary, "someone else's");
  Config::store(Config::get());
  EXPECT_EQ(read_file(temporary), "someone else's");
}

}  // namespace
}  // namespace service::config::testing

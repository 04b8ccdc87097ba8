// Damaged configuration files lose nothing that can be read: a value of the wrong type is passed over with a
// warning naming file, line and key while the rest loads; a file that holds no record keeps its bytes (and a copy
// beside them) until the record changes, its error names the line, and the record is not handed out as the
// device's. The files are read back with Python's tomllib.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "service/config/config_file.hpp"
#include "service/config/local_config.hpp"
#include "service/config/protection.hpp"
#include "service/config/records_listener.hpp"
#include "service/config/testing.hpp"
#include "store_fixture.hpp"
#include "velmora/testing/oracle.hpp"

namespace service::config::testing {
namespace {

using velmora::log::Level;
using velmora::testing::read_file;
using velmora::testing::write_file;

class DamagedFilesTest : public StoreTest {
 protected:
  // `expression` evaluated by Python over the file read with tomllib as `r`, printed as JSON.
  std::string python_reads(const std::filesystem::path& file, const std::string& expression) {
    auto result = velmora::testing::run_python(
        "import json, sys, tomllib\nr = tomllib.load(open(sys.argv[1], 'rb'))\nprint(json.dumps(" + expression +
            ", sort_keys=True))\n",
        {file.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }
  std::filesystem::path kept_copy(const std::string& suffix) const {
    std::filesystem::path kept = config_file(suffix);
    kept += ".bad";
    return kept;
  }
};

// One value of the wrong type in each file: the warning names the file, the line and the key; every other value
// is read; the first access writes nothing (the file keeps even the bad value); the first change stores the
// record with everything that was read. Before, a wrong-typed entry of a table emptied the whole table without a
// word, and the next store wrote it empty over the file (custom server and whitelist lost).
TEST_F(DamagedFilesTest, AValueOfTheWrongTypeIsSkippedAndTheRestKept) {
  const std::string enc_id = protect_text("424242", 128);
  struct Case {
    std::string name;
    std::string suffix;
    std::string text;
    std::vector<std::string> warnings;  // "key at line N"
    std::function<void()> read;         // the first access, checking what it reads
    std::function<void()> change;
    std::string expression;  // over the stored file
    std::string stored;      // its JSON
  };
  const Case cases[] = {
      {"option of the wrong type",
       "2",
       "rendezvous_server = 'rs.example'\nserial = 'x'\n[options]\ncustom-rendezvous-server = 'rs.example:21116'\n"
       "direct-server = 5\nwhitelist = '10.0.0.1'\n",
       {"`serial` at line 2", "`options.direct-server` at line 5"},
       [] {
         EXPECT_EQ(Config::get_option("custom-rendezvous-server"), "rs.example:21116");
         EXPECT_EQ(Config::get_option("whitelist"), "10.0.0.1");
       },
       [] { Config::set_option("added", "1"); },
       "[r['rendezvous_server'], r['serial'], r['options']]",
       R"(["rs.example", 0, {"added": "1", "custom-rendezvous-server": "rs.example:21116", "whitelist": "10.0.0.1"}])"
       "\n"},
      {"local options of the wrong type",
       "_local",
       "remote_id = 'peer'\nfav = ['a', 2, 'b']\n[options]\ntheme = 'dark'\n[ui_options]\nzoom-level = 2\n"
       "peer-sorting = 'id'\n",
       {"`fav[1]` at line 2", "`ui_options.zoom-level` at line 6"},
       [] { EXPECT_EQ(LocalConfig::get_option("theme"), "dark"); },
       [] { LocalConfig::set_option("lang", "fr"); },
       "[r['remote_id'], r['fav'], r['options'], r['ui_options']]",
       R"(["peer", ["a", "b"], {"lang": "fr", "theme": "dark"}, {"peer-sorting": "id"}])"
       "\n"},
      {"a key confirmation of the wrong type",
       "",
       "enc_id = '" + enc_id + "'\nsalt = 'pepper'\nkey_confirmed = 'yes'\n[keys_confirmed]\na = true\nb = 'no'\n",
       {"`key_confirmed` at line 3", "`keys_confirmed.b` at line 6"},
       [] { EXPECT_EQ(Config::get_id(), "424242"); },
       [] { Config::set_id("434343"); },
       "[r['salt'], r['key_confirmed'], r['keys_confirmed']]",
       R"(["pepper", false, {"a": true}])"
       "\n"},
      // The id is lost with its value: a new one is made, and held until something changes.
      {"an id of the wrong type",
       "",
       "enc_id = 5\nsalt = 'pepper'\n",
       {"`enc_id` at line 1"},
       [] { EXPECT_EQ(Config::get_id(), "1"); },
       [] { Config::set_salt("salt2"); },
       "r['salt']",
       "\"salt2\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_process();
    std::filesystem::remove_all(config_dir());
    write_file(config_file(c.suffix), c.text);
    c.read();
    wait_for_background_stores();
    for (const std::string& warning : c.warnings) {
      const std::string key = warning.substr(0, warning.find(" at "));
      const std::string line = warning.substr(warning.find(" at ") + 4);
      EXPECT_TRUE(logs_.contains(Level::Warn, "Skipped " + key + " at " + line + " of config '" +
                                                  config_file(c.suffix).string() + "': "))
          << warning;
    }
    EXPECT_EQ(read_file(config_file(c.suffix)), c.text) << "the first access rewrote the file";
    // The record holds less than its file: it is not handed out as the device's until the change is stored.
    EXPECT_EQ(record_file_not_read(),
              c.suffix == "_local" ? std::nullopt : std::optional<std::filesystem::path>(config_file(c.suffix)));
    c.change();
    EXPECT_EQ(record_file_not_read(), std::nullopt);
    EXPECT_EQ(python_reads(config_file(c.suffix), c.expression), c.stored);
  }
  // The id made for the lost one reached the file with the change.
  const auto enc_id_stored = nlohmann::json::parse(python_reads(config_file(), "r['enc_id']")).get<std::string>();
  EXPECT_EQ(unprotect_text(enc_id_stored).text, "1");
}

// Files that hold no record (a truncated string, a byte that is no UTF-8 in a value or in a comment, nesting too
// deep): the error names the line, a copy is kept, and the file keeps its bytes through the first access and
// everything a getter makes up meanwhile (id, key pair, salt), which waits in memory: before, the first access
// stored a new id over the first file at once. The record is not handed out as the device's until the first
// change replaces the file, which then holds the change and what was made meanwhile.
TEST_F(DamagedFilesTest, AFileThatHoldsNoRecordIsKeptUntilTheRecordChanges) {
  struct Damage {
    std::string name;
    std::string text;
    std::string reason;  // the end of the error line
  };
  const Damage damages[] = {
      {"truncated", "salt = 'pepper'\nkey_confirmed = true\nenc_id = 'cut sh",
       "Bad TOML data: line 3: unterminated string"},
      {"0xE9 in a value", "salt = 'pepper'\n\nenc_id = 'caf\xE9'\n",
       "Failed to read configuration file: line 3: not UTF-8"},
      {"0xE9 in a comment", "# r\xE9glages\nsalt = 'pepper'\n", "Failed to read configuration file: line 1: not UTF-8"},
      {"nesting too deep", "salt = 'pepper'\nkey_confirmed = true\nkey_pair = " + std::string(200, '[') + "\n",
       "Bad TOML data: line 3: nesting deeper than 127 levels"},
  };
  struct File {
    std::string suffix;
    std::function<void()> access;  // the first access and a getter that makes something up
    std::function<void()> change;
    std::string expression;
    std::string stored;
  };
  std::string id;
  std::pair<velmora::Bytes, velmora::Bytes> pair;
  std::string salt;
  const File files[] = {
      {"",
       [&] {
         id = Config::get_id();
         pair = Config::get_key_pair();
         salt = Config::get_salt();
         EXPECT_EQ(id, "1");
         EXPECT_FALSE(pair.first.empty());
       },
       [] {
         // A whole record handed over with one confirmation more, as configuration synchronisation does.
         Config record = Config::get();
         record.keys_confirmed["peer"] = true;
         EXPECT_TRUE(Config::set(record));
       },
       "[r['enc_id'], r['key_pair'], r['salt'], r['keys_confirmed']]",
       ""},
      {"2", [] { EXPECT_EQ(Config::get_option("whitelist"), ""); }, [] { Config::set_option("whitelist", "10.0.0.2"); },
       "r['options']", R"({"whitelist": "10.0.0.2"})"
                       "\n"},
      {"_local", [] { EXPECT_EQ(LocalConfig::get_option("theme"), ""); },
       [] { LocalConfig::set_option("theme", "light"); }, "r['options']",
       R"({"theme": "light"})"
       "\n"},
  };
  for (const File& f : files) {
    for (const Damage& d : damages) {
      SCOPED_TRACE(f.suffix + ": " + d.name);
      restart_process();
      std::filesystem::remove_all(config_dir());
      write_file(config_file(f.suffix), d.text);
      f.access();
      wait_for_background_stores();
      EXPECT_TRUE(logs_.contains(Level::Error, "Failed to load config '" + config_file(f.suffix).string() + "': " +
                                                   d.reason));
      EXPECT_EQ(read_file(config_file(f.suffix)), d.text) << "the file was replaced before the record changed";
      EXPECT_EQ(read_file(kept_copy(f.suffix)), d.text);
      EXPECT_EQ(record_file_not_read(),
                f.suffix == "_local" ? std::nullopt : std::optional<std::filesystem::path>(config_file(f.suffix)));
      f.change();
      wait_for_background_stores();
      EXPECT_EQ(record_file_not_read(), std::nullopt);
      std::string stored = f.stored;
      if (f.suffix.empty()) {
        // The id, key pair and salt made while the file was kept are the ones stored.
        auto read = nlohmann::json::parse(python_reads(config_file(), f.expression));
        EXPECT_EQ(unprotect_text(read[0].get<std::string>()).text, id);
        EXPECT_EQ(read[1][0].get<velmora::Bytes>(), pair.first);
        EXPECT_EQ(read[1][1].get<velmora::Bytes>(), pair.second);
        EXPECT_EQ(read[2], salt);
        EXPECT_EQ(read[3], nlohmann::json::parse(R"({"peer": true})"));
      } else {
        EXPECT_EQ(python_reads(config_file(f.suffix), f.expression), stored);
      }
      EXPECT_EQ(read_file(kept_copy(f.suffix)), d.text);
    }
  }
}

// Which record files count as not read whole for handing the records to another process: a file that held no
// record, held a value of the wrong type or could not be opened, until a store replaces it; not a missing file.
TEST_F(DamagedFilesTest, RecordsFromFilesThatWereNotReadAreNamed) {
  struct Case {
    std::string name;
    std::string suffix;
    std::function<void(const std::filesystem::path&)> make;
    bool named;
  };
  const auto text = [](std::string content) {
    return [content](const std::filesystem::path& path) { write_file(path, content); };
  };
  const Case cases[] = {
      {"missing", "", [](const std::filesystem::path&) {}, false},
      {"a value of the wrong type", "2", text("serial = 'x'\n"), true},
      {"read whole", "2",
       text("rendezvous_server = ''\nnat_type = 0\nserial = 3\nunlock_pin = ''\ntrusted_devices = ''\n[options]\n"),
       false},
      // A key every store writes is missing: the file was cut short, most likely.
      {"cut short", "2", text("rendezvous_server = ''\nnat_type = 0\nserial = 3\n"), true},
      {"empty", "2", text(""), true},
      {"comments only", "", text("# nothing\n"), true},
      // A plain id is moved into enc_id at the first access: the store writes the record whole.
      {"a plain id", "", text("id = '55'\n"), false},
      {"rejected", "", text("salt = 'a'\nsalt = 'b'\n"), true},
      {"rejected", "2", text("socks = 'x'\n"), true},
      {"not UTF-8", "2", text("# \xE9\n"), true},
      {"a directory in its place", "2", [](const std::filesystem::path& path) { std::filesystem::create_directories(path); },
       true},
      {"a link that leads to itself", "",
       [](const std::filesystem::path& path) {
         std::filesystem::create_directories(path.parent_path());
         std::filesystem::create_symlink(path.filename(), path);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.suffix);
    restart_process();
    std::filesystem::remove_all(config_dir());
    c.make(config_file(c.suffix));
    EXPECT_EQ(record_file_not_read(),
              c.named ? std::optional<std::filesystem::path>(config_file(c.suffix)) : std::nullopt);
  }
  // A change stored over the rejected second file makes its record the device's again.
  restart_process();
  std::filesystem::remove_all(config_dir());
  write_file(config_file("2"), "socks = 'x'\n");
  ASSERT_EQ(record_file_not_read(), config_file("2"));
  Config::set_option("k", "v");
  EXPECT_EQ(record_file_not_read(), std::nullopt);
}

// A first file cut short after its id (the keys after it missing, which every store writes): the id is read, a key
// pair and a salt asked for are made but wait in memory, so the file keeps its bytes, and the record is not handed
// out; the first change writes the record whole, with what was made.
TEST_F(DamagedFilesTest, AFileCutShortIsNotCompletedByWhatGettersMakeUp) {
  const std::string cut = "enc_id = '" + protect_text("424242", 128) + "'\npassword = ''\n";
  write_file(config_file(), cut);
  EXPECT_EQ(Config::get_id(), "424242");
  const auto pair = Config::get_key_pair();
  const std::string salt = Config::get_salt();
  wait_for_background_stores();
  EXPECT_TRUE(logs_.contains(Level::Warn, "Config '" + config_file().string() +
                                              "' lacks `salt`, `key_pair`, `key_confirmed`, `keys_confirmed`, which "
                                              "every store writes: it may be cut short"));
  EXPECT_EQ(read_file(config_file()), cut);
  EXPECT_EQ(record_file_not_read(), config_file());
  Config::set_id("434343");
  EXPECT_EQ(record_file_not_read(), std::nullopt);
  const auto stored = nlohmann::json::parse(python_reads(config_file(), "[r['key_pair'], r['salt']]"));
  EXPECT_EQ(stored[0][0].get<velmora::Bytes>(), pair.first);
  EXPECT_EQ(stored[1], salt);
}

// Started from a terminal, the error of a file that holds no record is also written on standard error, where the
// user sees it; when standard error is no terminal (a pipe, launchd's file) only the log has it.
TEST_F(DamagedFilesTest, TheLoadErrorIsShownOnATerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << "no pseudo-terminal: " << std::strerror(errno);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_NONBLOCK), 0);
  const auto stderr_while = [](int fd, const std::function<void()>& run) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    run();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  };
  const auto drain = [](int fd) {
    std::string text;
    char buffer[4096];
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN)) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  };
  write_file(config_file("2"), "serial = 1\nrendezvous_server = 'cut\n");
  stderr_while(slave, [] { Config2::get(); });
  const std::string line = "ERROR rvk_common::config: Failed to load config '" + config_file("2").string() +
                           "': Bad TOML data: line 2: unterminated string";
  EXPECT_NE(drain(master).find(line), std::string::npos);
  restart_process();
  stderr_while(pipe_ends[1], [] { Config2::get(); });
  EXPECT_EQ(drain(pipe_ends[0]), "");
  EXPECT_TRUE(logs_.contains(Level::Error, line.substr(line.find("Failed"))));
  for (int fd : {master, slave, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

}  // namespace
}  // namespace service::config::testing

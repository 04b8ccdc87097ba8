// The first record: its load, store, first-use load and whole-record operations.
#include "service/config/config.hpp"

#include "service/config/config_file.hpp"
#include "service/config/permanent_password.hpp"
#include "service/config/protection.hpp"
#include "record_changes.hpp"
#include "service/config/records_listener.hpp"
#include "state.hpp"
#include "velmora/log/log.hpp"

namespace service::config {

namespace {

using detail::FirstLoad;

constexpr std::string_view kLogModule = "rvk_common::config";

// E: the first access of CONFIG.
FirstLoad<Config> first_use_load() {
  auto read = detail::load_config_file();
  // A file that is there but could not be read may hold the device's id, password and key: no id is made and
  // nothing stored over it. The default record serves until the file reads.
  if (read.condition == FileCondition::Unread) return {Config{}, false, false};
  // A file that held no record, or values the record could not take, keeps its text until the record changes: an
  // id made now (the file's may be in it, or in the copy kept beside it) is held in memory until then. One that
  // lacks keys every store writes may be cut short: what a getter makes up waits in memory as well, and the
  // record is not handed out as the device's, until a store has written it whole.
  const bool kept = read.condition == FileCondition::NoRecord || read.skipped;
  const bool partial = kept || !read.missing.empty();
  // `stored`: none when nothing was stored, else whether the store wrote the file.
  auto made = [&](Config record, std::optional<bool> stored) {
    FirstLoad<Config> first{std::move(record)};
    first.unsaved = stored == false;
    first.kept = partial && stored != true;
    return first;
  };
  auto store_unless_kept = [&](const Config& record) {
    return kept ? std::nullopt : std::optional<bool>(Config::store(record));
  };
  Config record = std::move(read.record);
  if (auto checked = validate_permanent_password_storage(record); !checked) {
    VELMORA_LOG_ERROR(kLogModule, "Failed to validate or decrypt permanent password storage: {}",
                      checked.error().message);
  }
  auto id = unprotect_text(record.enc_id);
  if (id.opened) {
    record.id = id.text;
    return made(std::move(record), std::nullopt);
  }
  if (!record.id.empty() && record.enc_id.empty()) {
    // A file that holds the id in plain form: the store moves it into enc_id.
    if (!unprotect_text(record.id).opened) {
      const auto stored = store_unless_kept(record);
      return made(std::move(record), stored);
    }
  }
  VELMORA_LOG_WARN(kLogModule, "ID is invalid, generating new one");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto new_id = Config::gen_id()) {
      record.id = *new_id;
      const auto stored = store_unless_kept(record);
      return made(std::move(record), stored);
    }
    VELMORA_LOG_ERROR(kLogModule, "Failed to generate new id");
  }
  return made(std::move(record), std::nullopt);
}

}  // namespace

namespace detail {

LazyCell<Config>& config_cell() {
  static LazyCell<Config> cell;
  return cell;
}

LazyCell<Config>& live_config() {
  auto& cell = config_cell();
  if (cell.ensure(first_use_load, Config::store)) {
    // The file read at last: a pair cached meanwhile (made while it could not be read) gives way to its pair.
    std::pair<velmora::Bytes, velmora::Bytes> pair;
    {
      std::shared_lock lock(cell.lock);
      pair = cell.value.key_pair;
    }
    auto& cache = key_pair_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.pair && *cache.pair != pair) {
      cache.pair.reset();
      VELMORA_LOG_INFO(kLogModule, "key pair cache invalidated");
    }
  }
  return cell;
}

}  // namespace detail

LoadedRecord<Config> detail::load_config_file() {
  const auto path = Config::file_path("");
  auto loaded = load_config_file_as<Config>(
      path, [](std::string_view text, SkippedValues* skipped) { return Config::from_toml(text, skipped); },
      {"enc_id", "password", "salt", "key_pair", "key_confirmed", "keys_confirmed"});
  VELMORA_LOG_TRACE(kLogModule, "{}", loaded.record.diagnostic());
  return loaded;
}

Config Config::load() { return std::move(detail::load_config_file().record); }

bool Config::store(const Config& record) {
  Config copy = record;
  if (auto checked = validate_permanent_password_storage(copy); !checked) {
    VELMORA_LOG_ERROR(kLogModule, "Clearing invalid permanent password storage before storing config: {}",
                      checked.error().message);
    copy.password.clear();
    copy.salt.clear();
  } else if (!copy.password.empty() && !parse_permanent_password_hash(copy.password)) {
    // An unchanged password keeps the protected text already in the file, so the file does not change.
    const Config stored = Config::load();
    copy.password = keep_or_protect_text(copy.password, stored.password);
  }
  auto id = unprotect_text(copy.enc_id);
  if (!(id.opened && id.text == copy.id)) copy.enc_id = protect_text(copy.id, 128);
  copy.id.clear();
  const bool written = !store_config_file(Config::file_path(""), "", [&]() -> velmora::Result<std::string, std::string> {
    return copy.to_toml();
  });
  notify_records_stored(&record, nullptr);
  return written;
}

Config Config::get() {
  auto& cell = detail::live_config();
  std::shared_lock lock(cell.lock);
  return cell.value;
}

bool Config::set(Config record) {
  if (!storable_texts("", {record.id, record.enc_id, record.password, record.salt}) ||
      !storable_map("", record.keys_confirmed)) {
    return false;
  }
  std::pair<velmora::Bytes, velmora::Bytes> new_pair;
  {
    auto& cell = detail::live_config();
    std::unique_lock lock(cell.lock);
    // The record is taken as the change it makes on the live one, so that the same change can be made on the
    // file's record if that could not be read yet.
    const auto outcome = detail::change_live(
        cell, "",
        [before = cell.value, after = std::move(record)](Config& live) {
          return detail::apply_change(before, after, live);
        },
        Config::store);
    if (outcome == detail::SaveOutcome::Unchanged) return false;
    new_pair = cell.value.key_pair;
  }
  // CONFIG is released before the key pair cache is taken.
  auto& cache = detail::key_pair_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.pair && *cache.pair != new_pair) {
    cache.pair.reset();
    VELMORA_LOG_INFO(kLogModule, "key pair cache invalidated");
  }
  return true;
}

}  // namespace service::config

// Configuration, log and IPC paths: all built afresh from the application name at every call.
#include <string>

#include "service/config/app_name.hpp"
#include "service/config/config.hpp"
#include "velmora/paths/platform_paths.hpp"
#include "service/system_facts/system_facts.hpp"
#include "velmora/base/utf8.hpp"

namespace service::config {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// The organisation and application names, spaces made "-", empty ones left out, joined by ".".
std::string bundle_name(const std::string& org, const std::string& app) {
  std::string result;
  for (const auto* part : {&org, &app}) {
    if (part->empty()) continue;
    if (!result.empty()) result += ".";
    result += replace_all(*part, " ", "-");
  }
  return result;
}

std::optional<std::filesystem::path> configuration_directory() {
  const std::string org = get_org();
  const std::string app = get_app_name();
  auto home = home_directory();
  if (!home) return std::nullopt;
  std::filesystem::path dir = *home / "Library/Application Support" / bundle_name(org, app);
  const std::string text = dir.string();
  if (velmora::is_valid_utf8(text)) dir = replace_all(text, "Application Support", "Preferences");
  return dir;
}

}  // namespace

std::optional<std::filesystem::path> home_directory() {
  auto facts = system_facts::system_facts();
  if (auto env = facts->home_from_environment(); env && !env->empty()) return std::filesystem::path(*env);
  auto home = facts->home_of_real_user();
  if (!home) return std::nullopt;
  return *home;
}

std::filesystem::path Config::path(const std::filesystem::path& name) {
  auto dir = configuration_directory();
  if (!dir) return {};
  return *dir / name;
}

std::filesystem::path Config::file_path(std::string_view suffix) {
  const std::string file_name = get_app_name() + std::string(suffix);
  std::filesystem::path path = Config::path(file_name);
  if (path.empty()) return path;
  // An application name that already has an extension (a.b) keeps it before ".toml".
  const auto dot = file_name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    path.replace_filename(file_name + ".toml");
  } else {
    path.replace_filename(file_name);
    path += ".toml";
  }
  return path;
}

std::filesystem::path Config::log_path() {
  if (auto home = home_directory()) return *home / ("Library/Logs/" + get_app_name());
  const auto dir = Config::path("");
  const auto parent = dir.parent_path();
  if (dir.empty() || parent.empty()) return {};
  return parent / "log";
}

std::filesystem::path Config::ipc_dir_for_uid(std::uint32_t uid, std::string_view postfix) {
  const std::string app = get_app_name();
  const bool service = postfix == "_service" || postfix.starts_with("_uinput_");
  const std::string name = service ? app + "-service" : app + "-" + std::to_string(uid);
  return velmora::paths::PlatformPaths::current()->tmp() / name;
}

std::filesystem::path Config::ipc_path(std::string_view postfix) {
  const std::uint32_t uid = system_facts::system_facts()->effective_uid();
  return ipc_dir_for_uid(uid, postfix) / ("ipc" + std::string(postfix));
}

}  // namespace service::config

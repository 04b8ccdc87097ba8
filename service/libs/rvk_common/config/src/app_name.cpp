#include "service/config/app_name.hpp"

#include <mutex>
#include <shared_mutex>

namespace service::config {

namespace {

struct AppName {
  std::shared_mutex mutex;  // guards name
  std::string name = kInitialAppName;
};

AppName& app_name() {
  static AppName instance;
  return instance;
}

}  // namespace

std::string get_app_name() {
  auto& cell = app_name();
  std::shared_lock lock(cell.mutex);
  return cell.name;
}

std::string get_org() { return kOrg; }

void set_app_name(std::string name) {
  auto& cell = app_name();
  std::unique_lock lock(cell.mutex);
  cell.name = std::move(name);
}

void set_product_app_name() { set_app_name(kProductAppName); }

}  // namespace service::config

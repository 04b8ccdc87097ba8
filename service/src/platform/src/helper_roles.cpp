#include "service/platform/helper_roles.hpp"

namespace service::platform {

int run_display_modes_helper(std::uint32_t /*display_id*/) { return 2; }

int velmora_drop_run(std::string_view /*request*/) { return 1; }

int velmora_virtual_display_run_owner() { return 1; }

}  // namespace service::platform

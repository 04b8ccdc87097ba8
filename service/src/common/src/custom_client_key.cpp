// The verification key of the custom client configuration, compiled into the executable that carries it.
#include "service/common/custom_client_config.hpp"

#ifndef VELMORA_CUSTOM_CLIENT_KEY
#error "the build sets the custom client verification key"
#endif

namespace service::common {

std::string_view custom_client_verification_key() { return VELMORA_CUSTOM_CLIENT_KEY; }

}  // namespace service::common

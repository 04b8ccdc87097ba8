#pragma once
// The per-call controller is the protocol layer's BaseController (tarnwick/proto/rpc_controller.hpp).
#include "tarnwick/proto/rpc_controller.hpp"

namespace tarnwick::rpc {
using BaseController = proto::BaseController;
}  // namespace tarnwick::rpc

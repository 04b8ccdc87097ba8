#pragma once
// The root daemon: serves the "_service" channel on the calling thread until the server ends with an error.

namespace service::platform {

// Logs the user name, then runs the IPC server of "_service"; returns when it has ended (its error logged).
void run_service_daemon();

}  // namespace service::platform

#pragma once
// The root daemon: serves the "_service" channel on the calling thread until the server ends with an error or the
// process is told to stop (SIGTERM, SIGINT).

namespace service::platform {

// Logs the user name (with a warning when it is not root), then runs the IPC server of "_service"; returns when it
// has ended: true when a signal stopped it (its socket and pid file removed), false when it failed (its error
// logged).
bool run_service_daemon();

}  // namespace service::platform

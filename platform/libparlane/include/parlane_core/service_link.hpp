#pragma once
// The core's two links to the service's IPC: the configuration records it shares with the root service, and the
// per-user agent (`Velmora --server`) that serves the main channel with the service's request dispatcher.

#include <string>

namespace velmora::platform::parlane {

// The first argument after the program name, from the kernel's record of the command line; empty without one.
std::string first_argument();

// Asks the service on "_service" for its records and stores them (1000 ms to connect, 1000 ms for the answer).
// Blocks the caller; nothing changes when the service does not answer.
void pull_records_from_service();

// From now on every store of the records in this process sends them to the service, as
// push_records_to_service_later does: the stores the core makes through the store's own operations (a password,
// a PIN, the proxy, trusted devices) and those a getter makes on first use (the id, the salt, the key pair), which
// the service would otherwise lack and hand back without at the core's next start. Called once, after the pull.
void share_stores_with_service();

// Sends the current records to the service on a thread of the core's own, soon after the call; calls made while
// a push is pending are folded into it. Never blocks the caller. Once the core shares its stores this does nothing:
// the store has handed the records over already.
void push_records_to_service_later();

// The core shuts down: the pending push is still sent, then the pushing thread ends; later stores push nothing.
void stop_pushing_records();

// In a process started with "--check-hwcodec-config" as its first argument (the agent's hardware-codec probe):
// sends the agent a configuration without codecs and ends the process. Returns at once in every other process.
void run_hwcodec_check_if_requested();

// In a process started with "--server" as its first argument: serves the main IPC channel on the calling thread
// and ends the process when the server ends. Returns at once in every other process.
void run_agent_if_requested();

}  // namespace velmora::platform::parlane

#pragma once
// Test support: returns every process-wide record, cache and map of the configuration store to its state at
// process start, so that one test binary can run many cases. Not for production code.

namespace service::config::testing {

// Waits for the background stores of new key pairs, then resets the application name, CONFIG, CONFIG2, the local
// configuration, the key pair and trusted-device caches, the machine UID, the one-time password, the fingerprint
// snapshot, the once-per-process logging set-up (not the installed sink) and every settings map.
void reset_config_store();
// Waits until no background store of a key pair is running.
void wait_for_background_stores();

}  // namespace service::config::testing

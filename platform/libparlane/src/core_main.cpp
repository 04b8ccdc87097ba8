// Entry points of the stand-in native core that the app calls before it opens any window.

#define PARLANE_EXPORT extern "C" __attribute__((visibility("default")))

PARLANE_EXPORT void parlane_core_main() {}

PARLANE_EXPORT bool handle_applicationShouldOpenUntitledFile() { return false; }

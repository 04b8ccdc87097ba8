#pragma once
// The native platform layer's exported C functions: permission checks, display modes, privacy mode, the
// virtual-display owner and the drag-out owner. Booleans are one byte, display ids unsigned 32-bit, results small
// integers; no failure (no exception) ever crosses this interface.
//
// Threads: any, unless a function says otherwise. The mode functions that change the remembered modes hold the
// mode lock for their whole run; MacSetPrivacyMode is serialised by a lock of its own.

#include <cstdint>

extern "C" {

// Permission checks and display scale.
bool CanUseNewApiForScreenCaptureCheck();
bool VelmoraAudioAuthorized();
bool IsCanScreenRecording(bool prompt);
bool InputMonitoringAuthStatus(bool prompt);
float BackingScaleFactor(std::uint32_t display);

// Display modes. Sizes are in points.
bool MacGetModeNum(std::uint32_t display, std::int32_t* count);
bool VelmoraMacGetModes(std::uint32_t display, std::uint32_t* widths, std::uint32_t* heights, std::uint8_t* hidpi,
                        std::uint32_t capacity, std::uint32_t* count);
bool MacGetMode(std::uint32_t display, std::int32_t* width, std::int32_t* height);
bool VelmoraMacSetMode(std::uint32_t display, std::uint32_t width, std::uint32_t height);
// 0: nothing remembered or back in the initial mode; 1: not now (the memory stays); 2: changed by someone else.
std::int32_t VelmoraMacRestoreMode(std::uint32_t display);
void VelmoraMacForgetMode(std::uint32_t display);

// Privacy mode: every online display black and local input blocked, or all of it undone.
bool MacSetPrivacyMode(std::int32_t on);
bool ApplyBlackoutToDisplay(std::uint32_t display);
void DisplayReconfigurationCallback(std::uint32_t display, std::uint32_t flags, void* user);

// Virtual displays.
bool VelmoraVirtualDisplayAvailable();
bool VelmoraVirtualDisplaySessionActive();
bool VelmoraVirtualDisplayOnline(std::uint32_t display);
bool VelmoraVirtualDisplayHasOtherActive(std::uint32_t display);
// The owner role: phase lines on standard output, keeps the display while standard input is open.
std::int32_t VelmoraVirtualDisplayRunOwner();

// The drag-out owner role: the request is the whole standard input as one NUL-terminated text.
std::int32_t VelmoraDropRun(const char* request);

}  // extern "C"

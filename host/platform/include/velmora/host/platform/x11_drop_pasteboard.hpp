#pragma once
// Drops on X11: file URLs from the drag's "text/uri-list", and file promises by the X Direct Save protocol: the
// source names its file in the XdndDirectSave0 property of its window, the receiver writes the address of the
// file it wants there and asks for the XdndDirectSave0 conversion of the drag selection; the source writes the
// file and answers "S" (saved), "E" (error) or "F" (it cannot write files). The request is sent before the
// drop is acknowledged, as the protocol asks; its answer is awaited without blocking, up to a time-out.

#include <chrono>

#include "velmora/host/platform/drop_pasteboard.hpp"
#include "velmora/host/platform/x11_display.hpp"

namespace velmora::host {

class X11DropPasteboard final : public DropPasteboard {
 public:
  // `display` may be null (then no promise is read); it must outlive this object and the promises otherwise.
  explicit X11DropPasteboard(X11Display* display, std::chrono::milliseconds promise_timeout = kPromiseTimeout)
      : display_(display), promise_timeout_(promise_timeout) {}

  std::vector<DropItem> read(const QMimeData& data) override;
  bool offers_files(const QMimeData& data) const override;

  static constexpr std::chrono::milliseconds kPromiseTimeout{60'000};
  // The drag type of a direct-save promise.
  static constexpr const char* kDirectSaveType = "XdndDirectSave0";

 private:
  X11Display* display_;
  std::chrono::milliseconds promise_timeout_;
};

}  // namespace velmora::host

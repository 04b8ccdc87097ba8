#pragma once
// The system's private virtual-display classes, reached by class and selector name: whether they are there, and
// the creation of a virtual display from a descriptor, which lives as long as the object that created it (and at
// most as long as the process holding it).
//
// Threads: any. A VirtualDisplay belongs to its creator.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/display_system/types.hpp"

namespace service::display_system {

// An exception the private classes raise (the system's exception object, with its type name).
class PrivateApiException : public std::runtime_error {
 public:
  explicit PrivateApiException(std::string type) : std::runtime_error(type), type_(std::move(type)) {}
  const std::string& type() const { return type_; }

 private:
  std::string type_;
};

struct VirtualDisplayDescriptor {
  std::string name;
  std::uint32_t max_pixels_wide = 0, max_pixels_high = 0;
  std::uint32_t vendor_id = 0, product_id = 0, serial_num = 0;
  std::optional<std::uint32_t> serial_number;  // set when the descriptor answers to setSerialNumber:
  double width_mm = 0, height_mm = 0;
};

struct VirtualDisplayModeSpec {
  std::uint32_t width = 0, height = 0;
  double refresh_rate = 0;
};

struct VirtualDisplaySettings {
  std::vector<VirtualDisplayModeSpec> modes;
  bool hidpi = false;
};

class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;  // the display goes away
  virtual DisplayId display_id() const = 0;
  virtual bool apply_settings(const VirtualDisplaySettings& settings) = 0;
};

class VirtualDisplayApi {
 public:
  virtual ~VirtualDisplayApi() = default;
  virtual bool class_exists(std::string_view class_name) = 0;
  virtual bool instances_respond_to(std::string_view class_name, std::string_view selector) = 0;
  // A mode object; none when it cannot be created.
  virtual std::optional<VirtualDisplayModeSpec> make_mode(std::uint32_t width, std::uint32_t height,
                                                          double refresh_rate) = 0;
  // None when the window server refuses the descriptor. May throw PrivateApiException.
  virtual std::unique_ptr<VirtualDisplay> create(const VirtualDisplayDescriptor& descriptor) = 0;
};

VirtualDisplayApi& virtual_display_api();

}  // namespace service::display_system

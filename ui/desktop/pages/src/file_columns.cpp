#include "velmora/ui/desktop/pages/file_columns.hpp"

#include <ctime>

#include "velmora/ui/common/formatters.hpp"

namespace velmora::ui::desktop::pages {

void layout_columns(FileColumns& columns, double window_width) {
  if (columns.remembered_width <= 0) {
    columns.remembered_width = window_width;
    columns.name = columns.modified = columns.size = 0.115 * window_width;
    columns.min = 0.115 * window_width / 3;
    return;
  }
  if (window_width == columns.remembered_width) return;
  const double ratio = window_width / columns.remembered_width;
  columns.remembered_width = window_width;
  columns.min *= ratio;
  columns.name *= ratio;
  columns.modified *= ratio;
  columns.size *= ratio;
}

bool drag_columns(double& left, double& right, double dx, double min) {
  if (left + dx <= min || right - dx <= min) return false;
  left += dx;
  right -= dx;
  if (left < min) left = min;
  if (right < min) right = min;
  return true;
}

std::string modified_cell_text(const models::FileEntry& entry) {
  if (entry.isDrive()) return " ";
  const std::time_t when = static_cast<std::time_t>(entry.modifiedTime);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return "   ";
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n) + "   ";
}

std::string size_cell_text(const models::FileEntry& entry) {
  if (entry.isDirectory() || entry.isDrive()) return "";
  return common::readableFileSize(static_cast<double>(entry.size));
}

}  // namespace velmora::ui::desktop::pages

#pragma once
// The file list's columns and cells: the three column widths that follow the window's width in proportion, the
// drag of a column border (neither side below the minimum), and the texts of a row's modified and size cells.

#include <string>

#include "velmora/ui/models/file_transfer_model.hpp"

namespace velmora::ui::desktop::pages {

struct FileColumns {
  double name = 0, modified = 0, size = 0, min = 0;
  double remembered_width = 0;  // 0 until the first layout
};

// At the first layout each width is 0.115 of the window's and the minimum a third of that; a later layout at another
// window width scales all four by the ratio of the widths (a dragged width keeps its proportion); the same width
// changes nothing.
void layout_columns(FileColumns& columns, double window_width);

// Moves the border between `left` and `right` by dx: nothing when either would come to the minimum or below;
// otherwise left grows and right shrinks by dx, each then raised to the minimum. True when something changed.
bool drag_columns(double& left, double& right, double dx, double min);

// The modified cell: a single blank for a drive; otherwise the local time of `modifiedTime` (seconds since the
// epoch) as "2024-05-01 17:03:09" followed by three blanks.
std::string modified_cell_text(const models::FileEntry& entry);
// The size cell: empty for directories and drives, the readable size for files.
std::string size_cell_text(const models::FileEntry& entry);

}  // namespace velmora::ui::desktop::pages

#pragma once
// Replacing a file's content so that a reader sees the old file or the new one, never a part of either.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "velmora/base/result.hpp"

namespace velmora {

// Writes `text` to a new temporary file beside `path` (a name nobody can foresee, so a link or folder planted under a
// known name neither receives the text nor stops the write), gives it `mode`, syncs it and renames it over `path`.
// On failure the temporary file is removed, the descriptor closed and the errno of the step that failed returned;
// `path` is then untouched.
Result<void, int> replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

}  // namespace velmora

#pragma once
// What a drop carries, as the drop view reads it: local files by path, and promises of files that the source
// writes into a folder the receiver names. Main thread only.

#include <QMimeData>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "velmora/base/result.hpp"

namespace velmora::host {

class FilePromiseReceiver {
 public:
  virtual ~FilePromiseReceiver() = default;
  // The names of the files the source announced.
  virtual std::vector<std::string> file_names() const = 0;
  // Asks the source to write its files into `folder` (which exists). `on_file` runs once per announced file, on
  // the main thread, with the received file's path or why it did not arrive; a file that does not arrive in
  // time counts as failed and anything it left is removed. Must be called while the drop is being handled.
  virtual void receive(const std::filesystem::path& folder,
                       std::function<void(Result<std::filesystem::path, std::string>)> on_file) = 0;
};

// One object read from a drop: a local file's absolute path or a promise.
using DropItem = std::variant<std::string, std::shared_ptr<FilePromiseReceiver>>;

class DropPasteboard {
 public:
  virtual ~DropPasteboard() = default;
  // Reads the file URLs (local files only) and the file promises of a drop, in the order the source offers
  // them.
  virtual std::vector<DropItem> read(const QMimeData& data) = 0;
  // Whether a drag offers files at all (a file URL or a file promise), asked when it enters a window: a window
  // takes only such drags and session tabs, so that a dragged link or text reaches it not at all.
  virtual bool offers_files(const QMimeData& data) const = 0;
};

}  // namespace velmora::host

// Telling whether a file changed since it was read, without reading it: its
// size, modification time and identity on the volume. One implementation per
// operating system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "result.h"

namespace fm {

struct FileStamp {
  uint64_t size = 0;
  int64_t modified = 0;  // in the system's own unit
  // Which file on which volume: a file replaced by a rename is another file
  // even where size and time agree.
  uint64_t volume = 0;
  uint64_t file = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at path; nullopt when there is none of that name.
// Error texts name the operation and the path and end with the system's
// message.
Result<std::optional<FileStamp>> stampFile(const std::string& path);

struct StampedContent {
  FileStamp stamp;  // of the very file that was read
  std::string content;
};

// Reads a regular file whole. Anything else is refused without waiting on
// it: a pipe of that name would otherwise block the reader.
Result<StampedContent> readStampedFile(const std::string& path);

}  // namespace fm

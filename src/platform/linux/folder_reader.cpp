/*
 * Fetches a folder's records, one bufferful per call, for forEach to walk.
 */
#include "platform/linux/folder_reader.h"

#include <cerrno>

namespace fm {

long FolderReader::next(int folder) {
  if (!buffer_) buffer_.reset(new char[kBufferSize]);
  while (true) {
    ssize_t n = getdents64(folder, buffer_.get(), kBufferSize);
    // EINTR is retried, or forEach would report an unfinished folder.
    if (n >= 0 || errno != EINTR) return long(n);
  }
}

}  // namespace fm

// The names in a folder, read with getdents64 into one buffer kept from
// folder to folder: a seeding round lists hundreds of /proc folders, and
// opendir would allocate a buffer and query the folder's size for each.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <memory>

namespace fm {

class FolderReader {
 public:
  // Calls each(name) for every entry of the open folder but "." and "..".
  // False when the folder could not be read to its end; the names handed
  // out before that stand.
  template <class Each>
  bool forEach(int folder, Each&& each);

 private:
  // Fills the buffer with the next records: their length in bytes, 0 at the
  // end, negative on an error.
  long next(int folder);

  static constexpr size_t kBufferSize = 32 * 1024;
  std::unique_ptr<char[]> buffer_;
};

template <class Each>
bool FolderReader::forEach(int folder, Each&& each) {
  while (true) {
    long n = next(folder);
    if (n == 0) return true;
    if (n < 0) return false;
    for (long at = 0; at < n;) {
      // The kernel lays the records out as glibc's dirent64, each aligned.
      const auto* e = reinterpret_cast<const dirent64*>(buffer_.get() + at);
      at += e->d_reclen;
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      each(name);
    }
  }
}

}  // namespace fm

// A file whose reader never gets to its end: a FIFO, with a writer that the
// test holds open and that sends nothing, as a hung network drive behaves.
// POSIX only (Windows has no FIFO in its file system).
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace fm::test {

class BlockingFile {
 public:
  // Makes the FIFO at path, and its folder.
  explicit BlockingFile(std::string path) : path_(std::move(path)) {
    std::error_code ignored;  // mkfifo below tells whether it worked
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
  }
  ~BlockingFile() { release(); }
  BlockingFile(const BlockingFile&) = delete;
  BlockingFile& operator=(const BlockingFile&) = delete;

  bool made() const { return made_; }

  // Waits until a reader has opened the file, which from then on waits in
  // read(); false after 10 s without one.
  bool readerInside() {
    for (int i = 0; i < 1000 && writer_ < 0; ++i) {
      // Without a reader, a non-blocking open for writing fails (ENXIO).
      writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return writer_ >= 0;
  }

  // The reader sees the end of the file.
  void release() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  std::string path_;
  bool made_ = false;
  int writer_ = -1;
};

}  // namespace fm::test
#endif

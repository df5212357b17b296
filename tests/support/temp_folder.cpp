/*
 * Gives a test its own folder, which lives as long as the object. Names are taken as UTF-8 and
 * joined to its path, and write makes missing parent folders first.
 */
#include "support/temp_folder.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fm::test {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The counter tells apart folders made by one process, the random number those of different
  // processes.
  auto name = "fm-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
  fs::path p = fs::temp_directory_path() / name;
  fs::create_directories(p);
  path_ = p.string();
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // A test may have taken away its own access to the folder, which would stop the removal. Errors
  // go to ec, as a destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempFolder::at(const std::string& name) const {
  return (fs::path(path_) / fs::u8path(name)).string();
}

void TempFolder::write(const std::string& name, const std::string& content) const {
  fs::path p = fs::path(path_) / fs::u8path(name);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::string TempFolder::read(const std::string& name) const {
  std::ifstream in(fs::path(path_) / fs::u8path(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempFolder::exists(const std::string& name) const {
  return fs::exists(fs::path(path_) / fs::u8path(name));
}

}  // namespace fm::test

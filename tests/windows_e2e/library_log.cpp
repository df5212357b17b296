/*
 * Turns the text log of library calls into a list that tests can search. The file is read whole,
 * split into lines and then into words, and each line's first word becomes the call and its
 * name=value words the fields. The list keeps the order of the log, so comparing two positions
 * tells which call was logged first.
 */
#include "library_log.h"

#include <fstream>
#include <sstream>

namespace fm::e2e {

std::string LibraryCall::operator[](const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? "" : it->second;
}

std::string libraryLogText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<LibraryCall> readLibraryLog(const std::string& path) {
  std::vector<LibraryCall> calls;
  std::istringstream lines(libraryLogText(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    LibraryCall call;
    if (!(words >> call.what)) continue;
    for (std::string word; words >> word;) {
      size_t eq = word.find('=');
      // The split is at the first '=', so a value may hold more of them; a repeated name keeps its
      // last value.
      if (eq != std::string::npos) call.fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

int findCall(const std::vector<LibraryCall>& calls, const std::string& what,
             const std::string& handle) {
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].what == what && (handle.empty() || calls[i]["handle"] == handle)) return int(i);
  return -1;
}

}  // namespace fm::e2e

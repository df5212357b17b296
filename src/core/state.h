// The self-contained copy of the figures: the day file and every JSON answer.
#pragma once

#include <string>
#include <vector>

#include "records.h"

namespace fm {

struct State {
  bool Active = false;
  std::string Day;
  double Seconds = 0;
  Bytes Total;
  std::vector<Process> Processes;
  std::vector<Point> History;
  std::string Status;
  std::vector<std::string> Errors;
  std::string Started;
};

}  // namespace fm

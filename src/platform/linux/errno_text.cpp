#include "platform/linux/errno_text.h"

#include <string.h>

namespace fm {

std::string errnoText(int err) {
  char buf[256];
  // The GNU form returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : "errno " + std::to_string(err);
}

}  // namespace fm

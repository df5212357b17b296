// The live capture's filter as a kernel program (hello_segments.bpf.c): the
// rules of capture_filter.h, but of the TCP segments sent only those of a
// connection opened here while its hello may still come are kept whole.
#pragma once

#include <string_view>

#include "core/result.h"

namespace fm {

// Attaches the program to the capture's socket, which holds it from then
// on; the system's text when it cannot be loaded or attached.
Status attachKernelFilter(int socketFd);
// The program's object, built into the executable.
std::string_view helloSegmentsProgram();

}  // namespace fm

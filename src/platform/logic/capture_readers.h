// Behaviour shared by the capture tasks of every system.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/monitor.h"
#include "platform/logic/done_signal.h"

namespace fm {

inline constexpr const char* kFlowReaderStopped = "进程连接采集停止：";
inline constexpr const char* kPacketReaderStopped = "数据包采集停止：";

// The end of a reader after its receive failed: quiet when the stop closed
// done first; otherwise the error line with the reader's prefix, capture
// marked inactive and the broken status.
void endReader(Monitor& monitor, DoneSignal& done, const char* prefix,
               const std::string& errorText);

// The reseeding task: every period calls seedOnce, until done is closed;
// then counts itself finished. The first call comes one period after start.
void reseedLoop(DoneSignal& done, TaskCounter& running, const std::function<void()>& seedOnce,
                std::chrono::steady_clock::duration period = std::chrono::seconds(2));

}  // namespace fm

// The local web service: dashboard, JSON interface, CSV export and stop, on
// 127.0.0.1 under a secret path. Boost headers stay inside src/web/*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/monitor.h"
#include "core/result.h"

namespace fm {

class AlertBook;
class QuitQueue;
class RangeCache;

// What the service shares with the rest of the program. Whatever is left
// empty the service makes for itself: the alert settings then come from the
// data folder's settings file.
struct WebShared {
  std::shared_ptr<AlertBook> alerts;
  std::shared_ptr<RangeCache> ranges;  // the stored days' totals
};

// Fills out with bytes from the system's cryptographic random source.
using RandomSource = std::function<Status(uint8_t* out, size_t count)>;

class WebService {
 public:
  virtual ~WebService() = default;

  // First half of the set-up: the listener on 127.0.0.1:0, the access token,
  // basePath, listenAddress and the dashboard URL. On failure nothing stays
  // open and the error text is the whole user message, prefixed
  // "无法启动本机监控界面：" or "无法生成本机访问令牌：".
  static Result<std::unique_ptr<WebService>> open(const RandomSource& random);

  virtual const std::string& listenAddress() const = 0;  // e.g. 127.0.0.1:51234
  virtual const std::string& basePath() const = 0;       // "/" + token + "/"
  virtual const std::string& url() const = 0;            // http:// + address + basePath

  // Second half: binds the handler to its context and starts serving on a
  // task of its own. A serving failure goes to the Monitor's error list and
  // a stop request into quit. Requests that read the data folder are
  // answered on two worker threads, so that the page, "api/state" and "stop"
  // never wait for a slow disk. monitor and quit must outlive any such
  // request that close() abandons.
  virtual void start(Monitor& monitor, QuitQueue& quit, const std::string& dataFolder,
                     WebShared shared = {}) = 0;

  // Closes the listener and every open connection at once; serving then
  // ends quietly. A request still reading files is abandoned, not waited
  // for: its answer goes nowhere. Safe to call more than once.
  virtual void close() = 0;
};

}  // namespace fm

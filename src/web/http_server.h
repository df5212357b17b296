// An HTTP/1.1 server on a loopback listener, with the limits that keep a
// misbehaving client from costing more than its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "web/http_message.h"

namespace fm {

using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

struct ServerLimits {
  // From the start of a request to its last header byte.
  std::chrono::milliseconds headerRead{5000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleKeepAlive{15000};
  // A body, once the header is in.
  std::chrono::milliseconds bodyRead{5000};
  // An answer that makes no progress because the client does not read.
  std::chrono::milliseconds writeStall{30000};
  // Answers begin at least this far apart. Every data answer copies the
  // figures under the Monitor's lock, and a client polling in a loop would
  // otherwise slow packet counting; no honest page comes close to it.
  std::chrono::milliseconds answerSpacing{20};
  size_t headerBytes = 16 * 1024;  // request line and header fields
  size_t bodyBytes = 8 * 1024;     // no route takes a body
  size_t connections = 64;         // open at once
};

// For checks of how sockets are opened: the program watches none.
struct SocketWatch {
  // Each accepted connection's system handle (a SOCKET on Windows, a
  // descriptor elsewhere) once it is set up, on the serving thread before
  // the connection is read.
  std::function<void(std::uintptr_t)> accepted;
};

class HttpServer {
 public:
  virtual ~HttpServer() = default;

  // Opens an IPv4 listener on 127.0.0.1 with a port the system picks. The
  // error text is the socket layer's. On Windows the port is held
  // exclusively and no socket of the server is inherited by child processes.
  static Result<std::unique_ptr<HttpServer>> listenLoopback(const ServerLimits& limits = {},
                                                            SocketWatch watch = {});

  // The bound address as "127.0.0.1:port".
  virtual const std::string& localAddress() const = 0;

  // The listener's system handle, valid until close().
  virtual std::uintptr_t listenerHandle() const = 0;

  // Serves on the calling thread until close(), then returns success; any
  // other end of serving closes everything and returns its error.
  virtual Status serve(RequestHandler handler) = 0;

  // Closes the listener and every open connection at once, without waiting
  // for answers in progress. From any thread, any number of times.
  virtual void close() = 0;
};

}  // namespace fm

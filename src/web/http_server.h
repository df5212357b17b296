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

// Called on the serving thread, or on a worker thread for slow requests;
// several calls may run at once.
using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

// True for a request whose answer is slow work (reading files, adding up
// days): it is answered on the server's worker threads, so that answers on
// every other connection go on meanwhile. Called on the serving thread; it
// must itself be quick.
using SlowRequestFilter = std::function<bool(const HttpRequest&)>;

struct ServerLimits {
  // From the start of a request to its last header byte.
  std::chrono::milliseconds headerRead{5000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleKeepAlive{15000};
  // A body, once the header is in.
  std::chrono::milliseconds bodyRead{5000};
  // An answer that makes no progress because the client does not read.
  std::chrono::milliseconds writeStall{30000};
  // Answers on one connection begin at least this far apart, so that no
  // connection costs more than its share; no honest page comes close to it.
  std::chrono::milliseconds answerSpacing{20};
  // Answers on trusted connections (see HttpResponse::trusted), on all of
  // them together, begin at least this far apart: each copies the figures
  // under the Monitor's lock, and clients polling in a loop would otherwise
  // slow packet counting. Each turn goes to the waiting connection answered
  // least recently, so a page that asks every few seconds waits for at most
  // one turn however many others poll. Connections never trusted take no
  // such turn: their refusals cost no figures.
  std::chrono::milliseconds trustedSpacing{20};
  size_t headerBytes = 16 * 1024;  // request line and header fields
  size_t bodyBytes = 8 * 1024;     // above every route's own limit
  // Open at once. When all are taken, a new connection takes the place of
  // one that is waiting (for a request, or for its turn), first of those
  // that never sent a trusted request, and of those the longest waiting.
  size_t connections = 64;
  size_t workers = 2;  // threads for slow requests (at least one)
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

  // Opens an IPv4 listener on 127.0.0.1 with a port the system picks, and
  // starts the worker threads. The error text is the socket layer's (or the
  // thread library's). On Windows the port is held exclusively and no
  // socket of the server is inherited by child processes.
  static Result<std::unique_ptr<HttpServer>> listenLoopback(const ServerLimits& limits = {},
                                                            SocketWatch watch = {});

  // The bound address as "127.0.0.1:port".
  virtual const std::string& localAddress() const = 0;

  // The listener's system handle, valid until close().
  virtual std::uintptr_t listenerHandle() const = 0;

  // Serves on the calling thread until close(), then returns success; any
  // other end of serving closes everything and returns its error. Requests
  // that isSlow picks are answered on the worker threads, at most `workers`
  // at once and the rest queued; on their connection, answers keep the
  // order of the requests.
  virtual Status serve(RequestHandler handler, SlowRequestFilter isSlow = nullptr) = 0;

  // Closes the listener and every open connection at once, without waiting
  // for answers in progress. A slow request still running is abandoned: its
  // thread goes on until the handler returns, and the answer goes nowhere.
  // So a slow handler must own or share what it uses. From any thread, any
  // number of times.
  virtual void close() = 0;
};

}  // namespace fm

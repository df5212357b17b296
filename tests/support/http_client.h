// A real HTTP/1.1 client over loopback for the web service's tests and
// benchmarks, and a bare connection for clients that misbehave on purpose.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace fm::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  // The Host header; the server's own address when unset, none when empty.
  std::optional<std::string> host;
  HeaderList headers;  // further headers, sent as given
  std::string body;
};

struct HttpAnswer {
  int status = 0;
  HeaderList headers;  // in the order received
  std::string body;
  bool keepAlive = false;

  // The first value of the header, or "" when there is none.
  std::string header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

// One connection to the server at "127.0.0.1:port", kept alive between
// calls and reopened when the server closed it.
class HttpClient {
 public:
  explicit HttpClient(std::string address,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpAnswer> send(const HttpCall& call);
  Result<HttpAnswer> get(const std::string& target);
  // Opens a connection now; false when that fails.
  bool connect();
  void disconnect();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A bare TCP connection that sends exactly the bytes it is given.
class RawConnection {
 public:
  explicit RawConnection(const std::string& address);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const;
  // False once the connection is broken.
  bool send(std::string_view bytes);
  // What arrives until the server closes the connection or the limit
  // passes; closed tells which.
  std::string receive(std::chrono::milliseconds limit, bool* closed = nullptr);
  // Reads up to count bytes, waiting at most limit.
  std::string receiveSome(size_t count, std::chrono::milliseconds limit);
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fm::test

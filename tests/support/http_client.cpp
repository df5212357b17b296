/*
 * Turns Boost.Asio's asynchronous operations into blocking calls with time limits, for tests that
 * run on one thread. Each call starts an operation whose handler writes to the caller's locals,
 * then runs the object's own io_context until that handler has set done. HttpClient opens its
 * connection on demand and drops it after an error or an answer that ends keep-alive.
 * RawConnection connects once, in its constructor, and its broken flag is final: nothing
 * reconnects it.
 */
#include "support/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>

namespace fm::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Compares header names without regard to ASCII case. The size check comes first because
// std::equal is given no end for b, and the cast keeps a negative char out of std::tolower.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
         });
}

tcp::endpoint endpointOf(const std::string& address) {
  size_t colon = address.rfind(':');
  return tcp::endpoint(asio::ip::make_address_v4(address.substr(0, colon)),
                       uint16_t(std::stoi(address.substr(colon + 1))));
}

std::string str(beast::string_view s) { return std::string(s.data(), s.size()); }

// Runs the io_context until the operation's handler has set done.
void runUntil(asio::io_context& io, const bool& done) {
  // An io_context that has run out of work stays stopped, and run_one would return 0 at once
  // without this restart.
  io.restart();
  while (!done && io.run_one() > 0) {
  }
}

}  // namespace

std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return "";
}

size_t HttpAnswer::count(std::string_view name) const {
  return size_t(std::count_if(headers.begin(), headers.end(),
                              [&](const auto& h) { return sameName(h.first, name); }));
}

struct HttpClient::Impl {
  std::string address;
  std::chrono::milliseconds timeout;
  // Declared before stream so that it is destroyed after it, as the stream uses the context until
  // its own end.
  asio::io_context io;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;

  error_code connect() {
    // Replaces any earlier stream, which closes its socket. The buffer is emptied as well, or
    // bytes left from the old connection would be parsed as the start of the next answer.
    stream.emplace(io);
    buffer.clear();
    bool done = false;
    error_code result;
    // When this time runs out, the pending operation completes with a timeout error, so the
    // handler still runs and runUntil comes to an end.
    stream->expires_after(timeout);
    stream->async_connect(endpointOf(address), [&](const error_code& ec) {
      result = ec;
      done = true;
    });
    runUntil(io, done);
    if (result) stream.reset();
    return result;
  }
};

HttpClient::HttpClient(std::string address, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  impl_->timeout = timeout;
}

HttpClient::~HttpClient() = default;

bool HttpClient::connect() { return !impl_->connect(); }

void HttpClient::disconnect() { impl_->stream.reset(); }

Result<HttpAnswer> HttpClient::get(const std::string& target) {
  HttpCall call;
  call.target = target;
  return send(call);
}

Result<HttpAnswer> HttpClient::send(const HttpCall& call) {
  Impl& c = *impl_;
  if (!c.stream) {
    if (error_code ec = c.connect()) return Error{"connect: " + ec.message()};
  }
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(call.method);
  req.target(call.target);
  // An unset host becomes the server's address, while one set to "" stays empty and so sends no
  // Host header at all.
  std::string host = call.host.value_or(c.address);
  if (!host.empty()) req.set(http::field::host, host);
  // insert adds a field where set would replace it, so a name given twice is sent twice.
  for (const auto& [name, value] : call.headers) req.insert(name, value);
  req.body() = call.body;
  // Adds the Content-Length. A POST gets one even with an empty body, as Content-Length: 0.
  if (!call.body.empty() || call.method == "POST") req.prepare_payload();

  http::response_parser<http::string_body> parser;
  // 2 GiB, in place of Beast's much lower default, which would fail a large answer.
  parser.body_limit(1ull << 31);
  // An answer to HEAD may state a Content-Length yet carries no body; without this the parser
  // would wait for those bytes until the timeout.
  parser.skip(call.method == "HEAD");
  bool done = false;
  error_code result;
  // Set once for the write and the read together, so both must finish within a single timeout.
  c.stream->expires_after(c.timeout);
  http::async_write(*c.stream, req, [&](const error_code& ec, size_t) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    // Reading starts only after the whole request is written. Bytes read beyond this answer stay
    // in c.buffer for the next call on the same connection.
    http::async_read(*c.stream, c.buffer, parser, [&](const error_code& ec2, size_t) {
      result = ec2;
      done = true;
    });
  });
  runUntil(c.io, done);
  if (result) {
    // After a failure part of a message may be under way, so the connection is not used again.
    // Nothing is retried here; the next send opens a new one.
    c.stream.reset();
    return Error{result.message()};
  }
  HttpAnswer answer;
  const auto& res = parser.get();
  answer.status = int(res.result_int());
  for (const auto& field : res) answer.headers.emplace_back(str(field.name_string()), str(field.value()));
  answer.body = res.body();
  answer.keepAlive = res.keep_alive();
  if (!answer.keepAlive) c.stream.reset();
  return answer;
}

// Timeouts cancel the operation instead of closing the socket, so a test
// can wait a while and go on with the same connection.
struct RawConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  bool broken = false;

  // Runs the started operation until it completes or the limit passes;
  // false on the limit.
  bool await(const bool& done, std::chrono::milliseconds limit) {
    // Lets the operation run for up to limit; run_for returns earlier once no work is left.
    io.restart();
    io.run_for(limit);
    if (done) return true;
    error_code ignored;
    socket.cancel(ignored);
    io.restart();
    // The cancelled operation still has a handler to run, and it writes to the caller's locals.
    // Returning before it has run would leave it with dangling references.
    while (!done && io.run_one() > 0) {
    }
    return false;
  }
};

RawConnection::RawConnection(const std::string& address) : impl_(std::make_unique<Impl>()) {
  Impl& c = *impl_;
  bool done = false;
  error_code result;
  c.socket.async_connect(endpointOf(address), [&](const error_code& ec) {
    result = ec;
    done = true;
  });
  // A failed connection does not throw; it shows in connected(), and later calls give up at once.
  if (!c.await(done, std::chrono::seconds(30)) || result) c.broken = true;
}

RawConnection::~RawConnection() = default;

bool RawConnection::connected() const { return !impl_->broken; }

bool RawConnection::send(std::string_view bytes) {
  Impl& c = *impl_;
  if (c.broken) return false;
  bool done = false;
  error_code result;
  asio::async_write(c.socket, asio::buffer(bytes.data(), bytes.size()),
                    [&](const error_code& ec, size_t) {
                      result = ec;
                      done = true;
                    });
  // A timeout breaks the connection too, unlike in the receiving methods, because an unknown part
  // of the bytes may already be sent.
  if (!c.await(done, std::chrono::seconds(30)) || result) c.broken = true;
  return !c.broken;
}

std::string RawConnection::receive(std::chrono::milliseconds limit, bool* closed) {
  Impl& c = *impl_;
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (!c.broken) {
    // The limit covers the whole loop, so each read gets only what is left of it. The cast drops
    // fractions, so less than 1 ms left counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    bool done = false;
    error_code result;
    size_t got = 0;
    c.socket.async_read_some(asio::buffer(buf), [&](const error_code& ec, size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    bool inTime = c.await(done, left);
    // Appended before the checks below, so bytes that came along with the limit or an error are
    // kept; got is 0 when nothing arrived.
    out.append(buf, got);
    if (!inTime) break;
    // End of stream or a reset: the server closed it either way.
    if (result) c.broken = true;
  }
  if (closed) *closed = c.broken;
  return out;
}

std::string RawConnection::receiveSome(size_t count, std::chrono::milliseconds limit) {
  Impl& c = *impl_;
  if (c.broken) return {};
  std::string out(count, '\0');
  bool done = false;
  error_code result;
  size_t got = 0;
  c.socket.async_read_some(asio::buffer(out), [&](const error_code& ec, size_t n) {
    result = ec;
    got = n;
    done = true;
  });
  // Makes a single read, which ends with the first bytes to arrive and may bring fewer than count.
  // A timeout gives an empty text and leaves the connection usable; only an error in time breaks
  // it.
  if (c.await(done, limit) && result) c.broken = true;
  out.resize(got);
  return out;
}

void RawConnection::close() {
  error_code ignored;
  impl_->socket.close(ignored);
  impl_->broken = true;
}

}  // namespace fm::test

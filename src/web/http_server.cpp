// The server proper: listener, sessions and their timers, on Boost.Beast.
// All of it runs on the one thread that calls serve(); close() reaches it
// through the io_context's queue, and slow answers come back through it from
// the worker threads.
#include "web/http_server.h"

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#ifdef _WIN32
#include <boost/asio/windows/overlapped_ptr.hpp>
#endif
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <exception>
#include <list>
#include <optional>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>
#endif

#include "core/annotated_mutex.h"
#include "core/clock.h"
#include "core/system_error_text.h"
#include "web/url_path.h"
#include "web/worker_pool.h"

namespace fm {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr size_t kReadChunk = 4096;
constexpr std::chrono::seconds kLingerLimit{1};

std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return systemErrorText(ec.value());
  return ec.message();
}

std::string text(beast::string_view s) { return std::string(s.data(), s.size()); }

// Errors of accept() that say nothing about the listener itself: a full
// descriptor table, memory pressure, a connection that died while queued.
bool transientAcceptError(const error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::try_again ||
         ec == asio::error::would_block || ec == asio::error::interrupted ||
         ec == asio::error::timed_out || ec == asio::error::network_down ||
         ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
         ec == errc::too_many_files_open_in_system || ec == errc::protocol_error;
}

bool isParseError(const error_code& ec) {
  return &ec.category() == &make_error_code(http::error::bad_target).category();
}

// The label for an answer whose handler named no type: plain text unless
// the bytes look binary.
const char* labelFor(std::string_view body) {
  for (unsigned char c : body.substr(0, 512)) {
    bool binary = c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// A line break inside a value would end the header early.
std::string headerValue(std::string value) {
  std::replace(value.begin(), value.end(), '\r', ' ');
  std::replace(value.begin(), value.end(), '\n', ' ');
  return value;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  static const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t unix = unixSeconds(t);
  CivilTime c = civilFromUnix(unix, 0);
  int64_t days = unix >= 0 ? unix / 86400 : (unix - 86399) / 86400;
  int weekday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[weekday], c.day,
                kMonths[(c.month - 1) % 12], c.year, c.hour, c.minute, c.second);
  return buf;
}

#ifdef _WIN32
// The program runs elevated and starts the user's browser: a socket that
// child processes inherit stays open in them, and a port held without
// exclusive use can be bound over by another socket with SO_REUSEADDR. So
// every socket is made non-inheritable from the start, and connections are
// accepted here rather than by Asio, whose waiting accept holds a socket
// made inheritable until a client comes.
constexpr DWORD kAcceptAddressSpace = sizeof(sockaddr_storage) + 16;

SOCKET privateSocket(error_code& ec) {
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    // Windows 7 before its first service pack does not know the flag.
    s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET &&
        !SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
      ec = error_code(int(GetLastError()), boost::system::system_category());
      closesocket(s);
      return INVALID_SOCKET;
    }
  }
  if (s == INVALID_SOCKET) ec = error_code(WSAGetLastError(), boost::system::system_category());
  return s;
}
#endif

class ServerImpl;

// One connection: read a request, answer it, again while kept alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerImpl& server, tcp::socket socket);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start();
  // Closes the connection at once; pending operations end aborted.
  void abort() { finish(); }
  // Waiting for or reading a request, or waiting for its turn to be
  // answered: closing it loses no answer already begun.
  bool evictable() const { return (reading_ || waitingTurn_) && !closing_; }
  SteadyTime readingSince() const { return readingSince_; }
  // Some request on it carried the access token.
  bool trusted() const { return trusted_; }
  // Waiting for a shared turn, and when it was last answered.
  bool wantsSharedTurn() const { return wantsShared_ && !closing_; }
  SteadyTime lastAnswered() const { return lastAnswered_; }
  // The server's word that the shared turn is this connection's.
  void grantSharedTurn();
  // The answer a worker made for the request handed to it; nothing when
  // the handler failed.
  void workDone(std::optional<HttpResponse> answer);

 private:
  using Response = http::response<http::string_body>;

  void awaitRequest();
  void readHeader();
  void onHeader(const error_code& ec);
  void onBody(const error_code& ec);
  void awaitTurn();
  void continueTurn();
  void waitTurnUntil(SteadyTime when);
  void answer();
  void deliver(HttpResponse&& answer);
  void refuse(int status, std::string_view message);
  Response toWire(HttpResponse&& answer, bool keepAlive);
  void send(Response response, std::function<void()> afterWrite);
  void writeSome();
  void onWriteSome(const error_code& ec);
  void lingerThenClose();
  void drain();
  void finish();

  ServerImpl& server_;
  std::list<Session*>::iterator self_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  asio::steady_timer turn_;
  SteadyTime nextTurn_{};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Response> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::function<void()> afterWrite_;
  std::array<char, kReadChunk> discard_{};
  bool headRequest_ = false;
  bool firstRequest_ = true;
  bool reading_ = false;
  bool waitingTurn_ = false;
  bool closing_ = false;
  bool trusted_ = false;
  bool wantsShared_ = false;
  bool granted_ = false;
  SteadyTime readingSince_{};
  SteadyTime lastAnswered_{};  // never: a new connection goes first
  // While a worker makes the answer no operation of the connection is
  // pending, so nothing else keeps it alive.
  std::shared_ptr<Session> selfWhileWorking_;
};

// Where workers hand finished answers back to the serving thread. Shut
// before the io_context goes, so that work finishing later finds nobody.
class Mailbox {
 public:
  explicit Mailbox(asio::io_context& io) : io_(&io) {}
  template <class Handler>
  void post(Handler&& handler) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (io_) asio::post(*io_, std::forward<Handler>(handler));
  }
  void shut() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    io_ = nullptr;
  }

 private:
  Mutex mu_;
  asio::io_context* io_ GUARDED_BY(mu_);
};

class ServerImpl final : public HttpServer {
 public:
  ServerImpl(const ServerLimits& limits, SocketWatch watch, std::unique_ptr<WorkerPool> pool)
      : limits_(limits), watch_(std::move(watch)), pool_(std::move(pool)) {}
  ~ServerImpl() override {
    close();
    // Workers still busy deliver nowhere from now on.
    mailbox_->shut();
    pool_->stop();
  }

  Status bindLoopback();
  const std::string& localAddress() const override { return address_; }
  std::uintptr_t listenerHandle() const override { return listener_; }
  Status serve(RequestHandler handler, SlowRequestFilter isSlow) override EXCLUDES(mu_);
  void close() override EXCLUDES(mu_);

  // For the sessions; all on the serving thread.
  const ServerLimits& limits() const { return limits_; }
  HttpResponse handle(const HttpRequest& request) { return handler_(request); }
  bool isSlow(const HttpRequest& request) const { return isSlow_ && isSlow_(request); }
  // Makes the answer on a worker and hands it to the session's workDone.
  void handleOnWorker(HttpRequest request, std::weak_ptr<Session> session);
  std::list<Session*>::iterator remember(Session* s) {
    ++open_;
    return sessions_.insert(sessions_.end(), s);
  }
  void forget(std::list<Session*>::iterator it) { sessions_.erase(it); }
  void sessionClosed() {
    --open_;
    acceptNext();
  }
  void sessionReading() { acceptNext(); }
  void sessionWaiting() { acceptNext(); }
  // True when the session may answer now; else it waits until granted.
  bool takeSharedTurn();
  const std::string& date();

 private:
  void acceptNext();
#ifdef _WIN32
  void startAccept();
  void acceptDone(error_code ec);
#endif
  void onAccept(const error_code& ec, tcp::socket socket);
  bool hasEvictable() const;
  bool evictOne();
  void armSharedTurn();
  void onSharedTurn();
  void fail(std::string message);
  void shutdownAll();

  const ServerLimits limits_;
  const SocketWatch watch_;
  std::string address_;
  std::uintptr_t listener_ = 0;
  RequestHandler handler_;
  SlowRequestFilter isSlow_;
  // Serving thread only.
  std::list<Session*> sessions_;
  size_t open_ = 0;
  bool accepting_ = false;  // an accept or its retry timer is pending
  bool shut_ = false;
  Status failure_;
  std::chrono::milliseconds backoff_{0};
#ifdef _WIN32
  // The socket an accept in progress fills, and where it puts the addresses.
  SOCKET pending_ = INVALID_SOCKET;
  std::array<char, 2 * kAcceptAddressSpace> acceptAddresses_{};
#endif
  int64_t dateSecond_ = INT64_MIN;
  std::string date_;
  SteadyTime nextShared_{};
  bool sharedArmed_ = false;
  // close() against serve().
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool serving_ GUARDED_BY(mu_) = false;
  std::unique_ptr<WorkerPool> pool_;
  // Declared last so that its handlers, and the sessions they hold, go
  // before the members above.
  asio::io_context io_{1};
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>(io_);
  tcp::acceptor acceptor_{io_};
  asio::steady_timer retry_{io_};
  asio::steady_timer sharedTurn_{io_};
  // Keeps io_.run() going while every session waits for a worker and none
  // is accepting; released at shutdown.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
};

// ---- Session

Session::Session(ServerImpl& server, tcp::socket socket)
    : server_(server),
      stream_(std::move(socket)),
      buffer_(server.limits().headerBytes + server.limits().bodyBytes + kReadChunk),
      turn_(stream_.get_executor()) {
  self_ = server_.remember(this);
}

Session::~Session() { server_.forget(self_); }

void Session::start() {
  error_code ec;
  // Answers leave in few writes; waiting for an acknowledgement between
  // them only adds delay.
  stream_.socket().set_option(tcp::no_delay(true), ec);
  awaitRequest();
}

void Session::awaitRequest() {
  reading_ = true;
  readingSince_ = std::chrono::steady_clock::now();
  // A fresh parser per request: no state of the last one carries over.
  parser_.emplace();
  parser_->header_limit(uint32_t(server_.limits().headerBytes));
  parser_->body_limit(uint64_t(server_.limits().bodyBytes));
  server_.sessionReading();
  if (firstRequest_ || buffer_.size() > 0) {
    readHeader();
    return;
  }
  // Between requests: the idle limit until the next one begins.
  stream_.expires_after(server_.limits().idleKeepAlive);
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](const error_code& ec, size_t n) {
                            self->buffer_.commit(n);
                            if (self->closing_) return;
                            if (ec) return self->finish();
                            self->readHeader();
                          });
}

void Session::readHeader() {
  // Set before every request: one deadline for its whole header.
  stream_.expires_after(server_.limits().headerRead);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](const error_code& ec, size_t) { self->onHeader(ec); });
}

void Session::onHeader(const error_code& ec) {
  if (closing_) return;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return refuse(431, "Request Header Fields Too Large");
  }
  // A declared length over the limit is known as soon as the header is in.
  if (ec == http::error::body_limit) return refuse(413, "Request Entity Too Large");
  if (ec == http::error::partial_message || ec == http::error::end_of_stream) return finish();
  if (ec && isParseError(ec)) return refuse(400, "Bad Request");
  if (ec) return finish();  // timed out, reset or closed: nobody to answer
  if (parser_->is_done()) return awaitTurn();
  stream_.expires_after(server_.limits().bodyRead);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](const error_code& ec, size_t) { self->onBody(ec); });
}

void Session::onBody(const error_code& ec) {
  if (closing_) return;
  if (ec == http::error::body_limit) return refuse(413, "Request Entity Too Large");
  if (ec == http::error::partial_message || ec == http::error::end_of_stream) return finish();
  if (ec && isParseError(ec)) return refuse(400, "Bad Request");
  if (ec) return finish();
  awaitTurn();
}

void Session::awaitTurn() {
  reading_ = false;
  // Waiting loses nothing begun, so the connection may give way meanwhile.
  waitingTurn_ = true;
  server_.sessionWaiting();
  if (!closing_) continueTurn();
}

// The connection's own spacing first; then, once trusted, a shared turn.
void Session::continueTurn() {
  if (nextTurn_ > std::chrono::steady_clock::now()) return waitTurnUntil(nextTurn_);
  if (trusted_ && !granted_ && !server_.takeSharedTurn()) {
    wantsShared_ = true;
    return waitTurnUntil(SteadyTime::max());  // until granted
  }
  granted_ = false;
  answer();
}

void Session::waitTurnUntil(SteadyTime when) {
  turn_.expires_at(when);
  turn_.async_wait([self = shared_from_this()](const error_code&) {
    if (!self->closing_) self->continueTurn();
  });
}

void Session::grantSharedTurn() {
  wantsShared_ = false;
  granted_ = true;
  turn_.cancel();
}

void Session::answer() {
  waitingTurn_ = false;
  auto now = std::chrono::steady_clock::now();
  nextTurn_ = now + server_.limits().answerSpacing;
  lastAnswered_ = now;
  const auto& req = parser_->get();
  auto target = parseTarget(std::string_view(req.target().data(), req.target().size()));
  if (!target || req.count(http::field::host) > 1) return refuse(400, "Bad Request");

  HttpRequest request;
  request.method = text(req.method_string());
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);
  // An absolute target names the host itself, and that is the one checked.
  request.host = target->authority.empty() ? text(req[http::field::host]) : target->authority;
  auto origins = req.equal_range(http::field::origin);
  for (auto it = origins.first; it != origins.second; ++it)
    request.origins.push_back(text(it->value()));
  auto types = req.equal_range(http::field::content_type);
  for (auto it = types.first; it != types.second; ++it) {
    if (it != types.first) request.contentType += ", ";
    request.contentType += text(it->value());
  }
  request.body = req.body();
  headRequest_ = req.method() == http::verb::head;

  if (server_.isSlow(request)) {
    // The next request stays unread in the buffer until this answer is out.
    selfWhileWorking_ = shared_from_this();
    return server_.handleOnWorker(std::move(request), weak_from_this());
  }
  HttpResponse answer;
  try {
    answer = server_.handle(request);
  } catch (const std::exception&) {
    // Only running out of memory gets here; the other connections go on.
    return refuse(500, "Internal Server Error");
  }
  deliver(std::move(answer));
}

void Session::workDone(std::optional<HttpResponse> answer) {
  // The caller holds the session; the worker's hold ends here.
  selfWhileWorking_.reset();
  if (closing_) return;
  if (!answer) return refuse(500, "Internal Server Error");
  deliver(std::move(*answer));
}

void Session::deliver(HttpResponse&& answer) {
  if (answer.trusted) trusted_ = true;
  std::function<void()> afterWrite = std::move(answer.afterWrite);
  send(toWire(std::move(answer), parser_->get().keep_alive()), std::move(afterWrite));
}

void Session::refuse(int status, std::string_view message) {
  reading_ = false;
  waitingTurn_ = false;
  headRequest_ = false;
  HttpResponse answer;
  makeError(answer, status, message);
  send(toWire(std::move(answer), false), nullptr);
}

Session::Response Session::toWire(HttpResponse&& answer, bool keepAlive) {
  Response res;
  res.version(parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
  res.result(unsigned(answer.status));
  for (auto& [name, value] : answer.headers) res.insert(name, headerValue(std::move(value)));
  if (!answer.body.empty() && res.find(http::field::content_type) == res.end()) {
    res.set(http::field::content_type, labelFor(answer.body));
  }
  res.set(http::field::date, server_.date());
  res.keep_alive(keepAlive);
  res.body() = std::move(answer.body);
  res.prepare_payload();
  // The answer to HEAD announces the length but carries no body.
  if (headRequest_) res.body().clear();
  return res;
}

void Session::send(Response response, std::function<void()> afterWrite) {
  response_.emplace(std::move(response));
  serializer_.emplace(*response_);
  afterWrite_ = std::move(afterWrite);
  writeSome();
}

void Session::writeSome() {
  // A deadline per piece: a slow reader is fine, one that stopped is not.
  stream_.expires_after(server_.limits().writeStall);
  http::async_write_some(
      stream_, *serializer_,
      [self = shared_from_this()](const error_code& ec, size_t) { self->onWriteSome(ec); });
}

void Session::onWriteSome(const error_code& ec) {
  if (!ec && !closing_ && !serializer_->is_done()) return writeSome();
  bool keepAlive = response_->keep_alive();
  serializer_.reset();
  response_.reset();
  if (auto after = std::move(afterWrite_)) {
    afterWrite_ = nullptr;
    after();
  }
  if (closing_) return;
  if (ec) return finish();  // the client went away mid-answer; nothing to retry
  if (!keepAlive) return lingerThenClose();
  firstRequest_ = false;
  awaitRequest();
}

// Closing with unread request bytes makes the system reset the connection,
// which can destroy the answer before the client reads it; so stop sending,
// read what is still coming for a moment, then close.
void Session::lingerThenClose() {
  reading_ = true;
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(kLingerLimit);
  drain();
}

void Session::drain() {
  stream_.async_read_some(asio::buffer(discard_),
                          [self = shared_from_this()](const error_code& ec, size_t) {
                            if (self->closing_) return;
                            if (ec) return self->finish();
                            self->drain();
                          });
}

void Session::finish() {
  if (closing_) return;
  // A session closed while a worker makes its answer may have no other
  // owner: it goes when this returns, not before.
  std::shared_ptr<Session> last = std::move(selfWhileWorking_);
  closing_ = true;
  reading_ = false;
  waitingTurn_ = false;
  wantsShared_ = false;
  // Cancelling first makes pending operations end even where closing alone
  // leaves them waiting (seen under Wine with a send to a vanished client).
  error_code ignored;
  turn_.cancel();
  stream_.socket().cancel(ignored);
  stream_.close();
  server_.sessionClosed();
}

// ---- ServerImpl

Status ServerImpl::bindLoopback() {
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  error_code ec;
#ifdef _WIN32
  SOCKET s = privateSocket(ec);
  if (ec) return Error{"open socket: " + errorText(ec)};
  BOOL on = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) != 0) {
    ec = error_code(WSAGetLastError(), boost::system::system_category());
    closesocket(s);
    return Error{"exclusive use of the port: " + errorText(ec)};
  }
  acceptor_.assign(endpoint.protocol(), s, ec);
  if (ec) {
    closesocket(s);
    return Error{"open socket: " + errorText(ec)};
  }
#else
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return Error{"open socket: " + errorText(ec)};
#endif
  listener_ = std::uintptr_t(acceptor_.native_handle());
  acceptor_.bind(endpoint, ec);
  if (ec) return Error{"bind 127.0.0.1:0: " + errorText(ec)};
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{"listen on 127.0.0.1: " + errorText(ec)};
  tcp::endpoint local = acceptor_.local_endpoint(ec);
  if (ec) return Error{"local address: " + errorText(ec)};
  address_ = local.address().to_string() + ":" + std::to_string(local.port());
  return Status();
}

Status ServerImpl::serve(RequestHandler handler, SlowRequestFilter isSlow) {
  {
    MutexLock lock(mu_);
    if (closed_ || serving_) return Status();
    serving_ = true;
    handler_ = std::move(handler);
    isSlow_ = std::move(isSlow);
  }
  keepRunning_.emplace(io_.get_executor());
  acceptNext();
  for (;;) {
    try {
      io_.run();
      break;
    } catch (const std::exception& e) {
      // Nothing in the sessions throws on purpose; whatever did ends serving.
      fail(e.what());
    }
  }
  MutexLock lock(mu_);
  serving_ = false;
  closed_ = true;
  return failure_;
}

void ServerImpl::close() {
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (serving_) {
    asio::post(io_, [this] { shutdownAll(); });
  } else {
    error_code ec;
    acceptor_.close(ec);  // nothing else uses it; the error changes nothing
  }
}

const std::string& ServerImpl::date() {
  auto now = std::chrono::system_clock::now();
  int64_t second = unixSeconds(now);
  if (second != dateSecond_) {
    dateSecond_ = second;
    date_ = httpDate(now);
  }
  return date_;
}

void ServerImpl::acceptNext() {
  if (shut_ || accepting_) return;
  // At the limit, a new connection waits in the system's queue until one
  // ends or one becomes idle enough to give way.
  if (open_ >= limits_.connections && !hasEvictable()) return;
  accepting_ = true;
#ifdef _WIN32
  startAccept();
#else
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
    accepting_ = false;
    onAccept(ec, std::move(socket));
  });
#endif
}

#ifdef _WIN32
void ServerImpl::startAccept() {
  asio::windows::overlapped_ptr op(io_, [this](const error_code& ec, size_t) { acceptDone(ec); });
  error_code ec;
  pending_ = privateSocket(ec);
  // Failures end up in acceptDone as well, from the queue.
  if (ec) return op.complete(ec, 0);
  DWORD received = 0;
  if (!AcceptEx(acceptor_.native_handle(), pending_, acceptAddresses_.data(), 0,
                kAcceptAddressSpace, kAcceptAddressSpace, &received, op.get())) {
    int error = WSAGetLastError();
    if (error != WSA_IO_PENDING) {
      return op.complete(error_code(error, boost::system::system_category()), 0);
    }
  }
  // Done at once or later, the completion arrives through the queue.
  op.release();
}

void ServerImpl::acceptDone(error_code ec) {
  accepting_ = false;
  SOCKET s = std::exchange(pending_, INVALID_SOCKET);
  // A client that left before it was accepted, named as Asio names it.
  if (ec.value() == ERROR_NETNAME_DELETED) ec = asio::error::connection_aborted;
  tcp::socket socket(io_);
  if (!ec) {
    // Without it the socket knows neither of its addresses.
    SOCKET listener = acceptor_.native_handle();
    if (setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                   reinterpret_cast<const char*>(&listener), sizeof listener) != 0) {
      ec = error_code(WSAGetLastError(), boost::system::system_category());
    }
  }
  if (!ec) socket.assign(tcp::v4(), s, ec);
  if (ec && s != INVALID_SOCKET) closesocket(s);
  onAccept(ec, std::move(socket));
}
#endif

void ServerImpl::handleOnWorker(HttpRequest request, std::weak_ptr<Session> session) {
  // The work holds its own copy of the handler, which keeps what it is
  // bound to, and reaches the session only through the mailbox: it may
  // outlive both the session and the server.
  pool_->submit([handler = handler_, request = std::move(request), session = std::move(session),
                 mailbox = mailbox_] {
    std::optional<HttpResponse> answer;
    try {
      answer = handler(request);
    } catch (...) {
      // Answered 500 by the session, as on the serving thread.
    }
    mailbox->post([session, answer = std::move(answer)]() mutable {
      if (auto s = session.lock()) s->workDone(std::move(answer));
    });
  });
}

void ServerImpl::onAccept(const error_code& ec, tcp::socket socket) {
  if (shut_) return;
  if (ec) {
    if (!transientAcceptError(ec)) return fail(errorText(ec));
    // Wait a little so that a full descriptor table does not spin the loop.
    backoff_ =
        std::clamp(backoff_ * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
    accepting_ = true;
    retry_.expires_after(backoff_);
    retry_.async_wait([this](const error_code& waitError) {
      accepting_ = false;
      if (!waitError) acceptNext();
    });
    return;
  }
  backoff_ = std::chrono::milliseconds(0);
  if (open_ >= limits_.connections && !evictOne()) {
    // Every connection is busy answering: this one is turned away.
    error_code ignored;
    socket.close(ignored);
  } else {
    if (watch_.accepted) watch_.accepted(std::uintptr_t(socket.native_handle()));
    std::make_shared<Session>(*this, std::move(socket))->start();
  }
  acceptNext();
}

bool ServerImpl::takeSharedTurn() {
  auto now = std::chrono::steady_clock::now();
  bool othersWait = std::any_of(sessions_.begin(), sessions_.end(),
                                [](Session* s) { return s->wantsSharedTurn(); });
  if (!othersWait && nextShared_ <= now) {
    nextShared_ = now + limits_.trustedSpacing;
    return true;
  }
  armSharedTurn();
  return false;
}

void ServerImpl::armSharedTurn() {
  if (sharedArmed_ || shut_) return;
  sharedArmed_ = true;
  sharedTurn_.expires_at(nextShared_);
  sharedTurn_.async_wait([this](const error_code& ec) {
    sharedArmed_ = false;
    if (!ec) onSharedTurn();
  });
}

// The turn goes to the connection answered least recently: a page that asks
// now and then comes before clients that ask all the time, however many.
void ServerImpl::onSharedTurn() {
  Session* chosen = nullptr;
  size_t waiting = 0;
  for (Session* s : sessions_) {
    if (!s->wantsSharedTurn()) continue;
    ++waiting;
    if (!chosen || s->lastAnswered() < chosen->lastAnswered()) chosen = s;
  }
  if (!chosen) return;
  nextShared_ = std::chrono::steady_clock::now() + limits_.trustedSpacing;
  chosen->grantSharedTurn();
  if (waiting > 1) armSharedTurn();
}

bool ServerImpl::hasEvictable() const {
  return std::any_of(sessions_.begin(), sessions_.end(), [](Session* s) { return s->evictable(); });
}

// A waiting connection gives way to a new one: an idle keep-alive, a client
// that sends too slowly or one that asks faster than its turns. Connections
// that never carried the token go first, so that a crowd of them cannot push
// the page out; among equals, the one that has waited longest.
bool ServerImpl::evictOne() {
  Session* chosen = nullptr;
  for (Session* s : sessions_) {
    if (!s->evictable()) continue;
    if (!chosen || (s->trusted() != chosen->trusted()
                        ? !s->trusted()
                        : s->readingSince() < chosen->readingSince())) {
      chosen = s;
    }
  }
  if (!chosen) return false;
  chosen->abort();
  return true;
}

void ServerImpl::fail(std::string message) {
  if (shut_) return;
  if (failure_.ok()) failure_ = Error{std::move(message)};
  shutdownAll();
}

void ServerImpl::shutdownAll() {
  if (shut_) return;
  shut_ = true;
  error_code ec;
  acceptor_.close(ec);  // closing is all that matters here
  retry_.cancel();
  sharedTurn_.cancel();
  // Queued slow requests are dropped; running ones are abandoned.
  pool_->stop();
  std::vector<Session*> open(sessions_.begin(), sessions_.end());
  for (Session* s : open) s->abort();
  keepRunning_.reset();
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::listenLoopback(const ServerLimits& limits,
                                                               SocketWatch watch) {
  // Without a worker, slow requests would wait for ever.
  auto pool = WorkerPool::start(std::max<size_t>(limits.workers, 1));
  if (!pool.ok()) return Error{pool.text()};
  auto server = std::make_unique<ServerImpl>(limits, std::move(watch), std::move(pool.value()));
  Status s = server->bindLoopback();
  if (!s.ok()) return Error{s.text()};
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace fm

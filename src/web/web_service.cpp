#include "web/web_service.h"

#include <thread>

#include "core/alert_book.h"
#include "core/annotated_mutex.h"
#include "core/quit_queue.h"
#include "web/access_token.h"
#include "web/http_server.h"
#include "web/router.h"
#include "web/slow_requests.h"

namespace fm {

namespace {

class LocalWebService final : public WebService {
 public:
  LocalWebService(std::unique_ptr<HttpServer> server, const std::string& token)
      : server_(std::move(server)), context_(std::make_shared<HandlerContext>()) {
    context_->listenAddress = server_->localAddress();
    context_->basePath = "/" + token + "/";
    url_ = "http://" + context_->listenAddress + context_->basePath;
  }

  ~LocalWebService() override { close(); }

  const std::string& listenAddress() const override { return context_->listenAddress; }
  const std::string& basePath() const override { return context_->basePath; }
  const std::string& url() const override { return url_; }

  void start(Monitor& monitor, QuitQueue& quit, const std::string& dataFolder,
             WebShared shared) override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (started_ || closed_) return;
    started_ = true;
    context_->monitor = &monitor;
    context_->quit = &quit;
    context_->dataFolder = dataFolder;
    if (shared.ranges) context_->ranges = std::move(shared.ranges);
    if (!shared.alerts) {
      AlertBook::Opened opened = AlertBook::open(dataFolder, monitor.clock());
      if (!opened.problem.empty()) monitor.error(opened.problem);
      shared.alerts = std::move(opened.book);
    }
    context_->alerts = std::move(shared.alerts);
    thread_ = std::thread([this] { runServer(); });
  }

  void close() override EXCLUDES(mu_) {
    std::thread serving;
    {
      MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
      server_->close();
      serving = std::move(thread_);
    }
    if (!serving.joinable()) return;
    if (serving.get_id() == std::this_thread::get_id()) {
      serving.detach();  // called from a handler: serving ends once it returns
    } else {
      serving.join();
    }
  }

 private:
  // The serving task: a close() ends it quietly; any other end is the
  // service failing, which the user sees and which stops the program.
  void runServer() {
    // A slow answer abandoned at shutdown holds the context until it ends.
    std::shared_ptr<const HandlerContext> context = context_;
    Status served = server_->serve(
        [context](const HttpRequest& request) { return routeRequest(*context, request); },
        [context](const HttpRequest& request) { return isSlowRequest(*context, request); });
    if (served.ok()) return;
    context->monitor->error("本机界面服务失败：" + served.text());
    context->quit->put();
  }

  std::unique_ptr<HttpServer> server_;
  // Complete before the serving task starts, unchanged after.
  std::shared_ptr<HandlerContext> context_;
  std::string url_;
  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::unique_ptr<WebService>> WebService::open(const RandomSource& random) {
  auto server = HttpServer::listenLoopback();
  if (!server.ok()) return Error{"无法启动本机监控界面：" + server.text()};
  auto token = makeAccessToken(random);
  // The listener closes with its owner on this way out.
  if (!token.ok()) return Error{"无法生成本机访问令牌：" + token.text()};
  return std::unique_ptr<WebService>(
      std::make_unique<LocalWebService>(std::move(server.value()), token.value()));
}

}  // namespace fm

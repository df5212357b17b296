// The web service's request path without its sockets: the target as the
// server splits it, then the router's and handler's checks of path, Host,
// Origin, method and day, over a real Monitor and a data folder of day files;
// the ranges of days over the same files; the day's names, live and from
// names files; and the alert settings and alerts.
//
// Input: lines of method, request target, Host header, then one Origin header
// per further line.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/alert_book.h"
#include "core/alert_settings.h"
#include "core/day_file.h"
#include "core/day_names.h"
#include "core/host_name.h"
#include "core/monitor.h"
#include "fuzz_check.h"
#include "web/access_token.h"
#include "web/day_range.h"
#include "web/router.h"
#include "web/slow_requests.h"
#include "web/url_path.h"

namespace {

constexpr int kOffset = 8 * 3600;

// Always the same moment, 2025-01-04 10:00:00 at UTC+8: today is a known day.
class FixedClock final : public fm::Clock {
 public:
  FixedClock() {
    const int64_t unix = fm::unixFromCivil(2025, 1, 4, 10, 0, 0) - kOffset;
    now_.wall = fm::WallTime(std::chrono::seconds(unix));
    now_.mono = fm::MonoTime(std::chrono::hours(1000));
  }
  fm::Instant now() override { return now_; }
  fm::CivilTime local(fm::WallTime t) override {
    return fm::civilFromUnix(fm::unixSeconds(t), kOffset);
  }

 private:
  fm::Instant now_;
};

void writeFile(const std::filesystem::path& path, std::string_view content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FM_FUZZ_CHECK(f != nullptr);
  FM_FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), f) == content.size());
  std::fclose(f);
}

// What a libFuzzer entry point has to keep between calls.
struct Service {
  std::string folder;
  FixedClock clock;
  std::unique_ptr<fm::Monitor> monitor;
  fm::HandlerContext context;

  Service() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fm-fuzz-web-XXXXXX").string();
    FM_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
    // A stored day, a broken one and one of another shape; today has none.
    writeFile(folder + "/2025-01-03.json",
              R"({"active":false,"day":"2025-01-03","seconds":60,"total":{"up":10,"down":20},)"
              R"("processes":[{"Key":"k","PID":7,"Name":"a,b","Path":"/x\"y","up":10,)"
              R"("down":20,"upRate":0,"downRate":0,"peers":{"1.2.3.4":{"up":10,"down":20}},)"
              R"("last":"10:00:00"}],"history":[{"time":"10:00:00","Up":1,"Down":2}],)"
              R"("status":"s","errors":["e"],"started":"2025-01-03T09:59:00+08:00"})");
    writeFile(folder + "/2025-01-02.json", R"({"day":"2025-01-02","processes":[)");
    writeFile(folder + "/2025-01-01.json", R"({"day":"<script>","processes":[{"Key":"=1"}]})");
    // Names files: one with names to keep and to drop, a broken one, and a
    // folder in the place of one.
    writeFile(folder + "/2025-01-03.names.json",
              R"({"day":"<b>","names":{"1.2.3.4":"A.Example","1.2.3.5":"<b>x</b>",)"
              R"("1.2.3.6":"a\"b"},"connections":{"k":{"1.2.3.4":"k.example"}}})");
    writeFile(folder + "/2025-01-02.names.json", R"({"names":{)");
    std::filesystem::create_directory(folder + "/2025-01-01.names.json");
    monitor = fm::Monitor::newMonitor(folder, clock);
    FM_FUZZ_CHECK(monitor != nullptr);
    monitor->nameAddress(fm::IpAddress::parse("192.0.2.1"), "live.example");
    uint8_t token[fm::kAccessTokenBytes];
    for (size_t i = 0; i < sizeof token; ++i) token[i] = uint8_t(i + 1);
    context.listenAddress = "127.0.0.1:51234";
    context.basePath = "/" + fm::hexText(token, sizeof token) + "/";
    context.monitor = monitor.get();
    context.dataFolder = folder;
    // The settings routes too; a request of these lines has no body, so no
    // settings are ever written.
    context.alerts = fm::AlertBook::open(folder, clock).book;
  }
  ~Service() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Service* service = nullptr;

void removeService() {
  delete service;
  service = nullptr;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

// As the server fills the request from the target and headers; false where
// it refuses the target with 400 itself.
bool makeRequest(std::string_view target, std::string_view host, fm::HttpRequest& request) {
  auto parsed = fm::parseTarget(target);
  if (!parsed) return false;
  request.path = std::move(parsed->path);
  request.rawQuery = std::move(parsed->rawQuery);
  request.host = parsed->authority.empty() ? std::string(host) : parsed->authority;
  return true;
}

void checkPathFunctions(const std::string& path, std::string_view rawQuery) {
  const std::string clean = fm::cleanPath(path);
  FM_FUZZ_CHECK(!clean.empty() && clean[0] == '/');
  FM_FUZZ_CHECK(fm::cleanPath(clean) == clean);
  const auto unescaped = fm::decodePath(fm::escapePath(path));
  FM_FUZZ_CHECK(unescaped && *unescaped == path);
  (void)fm::queryValue(rawQuery, "day");
}

// A names answer is for the asked day (none: today's) and holds host names
// only.
void checkNamesAnswer(const std::string& body, std::string_view rawQuery) {
  std::string day;
  auto decoded = fm::decodeNames(body, day);
  FM_FUZZ_CHECK(decoded.ok());
  const std::string asked = fm::queryValue(rawQuery, "day").value_or("");
  FM_FUZZ_CHECK(day == (asked.empty() ? std::string("2025-01-04") : asked));
  // Decoding again drops nothing: every name was one already.
  FM_FUZZ_CHECK(fm::encodeNames(day, decoded.value()) + "\n" == body);
  for (const fm::DayNames::Entry& e : decoded.value().entries()) {
    FM_FUZZ_CHECK(fm::hostName(e.name) == e.name);
    for (const auto& pair : e.processes) FM_FUZZ_CHECK(fm::hostName(pair.second) == pair.second);
  }
}

// A range answer (of all days or of one program) lists every day from "from"
// to "to", and its total is the sum of the days.
void checkRangeAnswer(const std::string& body) {
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  FM_FUZZ_CHECK(answer.is_object());
  const auto first = fm::calendarDay(answer.at("from").get<std::string>());
  const auto last = fm::calendarDay(answer.at("to").get<std::string>());
  FM_FUZZ_CHECK(first.has_value() && last.has_value() && *first <= *last);
  const nlohmann::json& days = answer.at("days");
  FM_FUZZ_CHECK(days.is_array() && int64_t(days.size()) == *last - *first + 1);
  uint64_t up = 0, down = 0;
  for (size_t i = 0; i < days.size(); ++i) {
    FM_FUZZ_CHECK(days[i].at("day").get<std::string>() == fm::dayTextOf(*first + int64_t(i)));
    up += days[i].at("up").get<uint64_t>();
    down += days[i].at("down").get<uint64_t>();
  }
  FM_FUZZ_CHECK(answer.at("total").at("up").get<uint64_t>() == up);
  FM_FUZZ_CHECK(answer.at("total").at("down").get<uint64_t>() == down);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  service = new Service();
  std::atexit(removeService);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts =
      lines(std::string_view(reinterpret_cast<const char*>(data), size));
  fm::HttpRequest request;
  request.method = std::string(parts[0]);
  const std::string_view target = parts.size() > 1 ? parts[1] : std::string_view();
  const std::string_view host = parts.size() > 2 ? parts[2] : std::string_view();
  for (size_t i = 3; i < parts.size(); ++i) request.origins.emplace_back(parts[i]);
  if (!makeRequest(target, host, request)) return 0;
  checkPathFunctions(request.path, request.rawQuery);

  // A redirect leads to a clean path, and following it settles: at most the
  // clean path, then the base path's missing slash.
  for (int redirects = 0;; ++redirects) {
    fm::HttpResponse response = fm::routeRequest(service->context, request);
    FM_FUZZ_CHECK(response.status >= 200 && response.status < 600);
    // Only a request the guards let through goes to the server's workers.
    if (fm::isSlowRequest(service->context, request)) {
      FM_FUZZ_CHECK(response.trusted && response.status != 301 && response.status != 403 &&
                    response.status != 405);
    }
    const std::string& base = service->context.basePath;
    if (response.status == 200 && response.find("Content-Type") &&
        *response.find("Content-Type") == "application/json") {
      if (request.path == base + "api/range" || request.path == base + "api/range/program") {
        checkRangeAnswer(response.body);
      } else if (request.path == base + "api/names") {
        checkNamesAnswer(response.body, request.rawQuery);
      } else if (request.path == base + "api/settings") {
        // Nothing is ever written here: the start values.
        FM_FUZZ_CHECK(response.body == fm::settingsJson(fm::AlertSettings{}) + "\n");
      } else if (request.path == base + "api/alerts") {
        FM_FUZZ_CHECK(response.body == "{\"alerts\":[]}\n");
      } else if (request.path != base + "api/days") {
        FM_FUZZ_CHECK(fm::decodeState(response.body).ok());
      }
    }
    if (response.status != 301) break;
    FM_FUZZ_CHECK(redirects < 2);
    const std::string* location = response.find("Location");
    FM_FUZZ_CHECK(location != nullptr);
    const std::string keptHost = request.host;
    FM_FUZZ_CHECK(makeRequest(*location, keptHost, request));
    FM_FUZZ_CHECK(fm::cleanPath(request.path) == request.path);
  }
  return 0;
}

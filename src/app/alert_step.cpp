#include "app/alert_step.h"

#include "web/month_usage.h"
#include "web/url_path.h"

namespace fm {

namespace {

constexpr const char* kNoticeTitle = "云帆灯塔";

}  // namespace

std::string percentEncoded(std::string_view text) { return percentEncode(text, "-._~"); }

Notice alertNotice(const AlertRecord& alert, const std::string& dashboardUrl) {
  Notice notice;
  notice.title = kNoticeTitle;
  notice.text = alert.text;
  notice.openUrl = dashboardUrl;
  if (!alert.program.empty()) notice.openUrl += "#program=" + percentEncoded(alert.program);
  return notice;
}

AlertStep::AlertStep(Monitor& monitor, AlertBook& book, RangeCache& ranges, std::string dataFolder,
                     std::string dashboardUrl, WayBack* wayBack)
    : monitor_(monitor),
      book_(book),
      ranges_(ranges),
      dataFolder_(std::move(dataFolder)),
      dashboardUrl_(std::move(dashboardUrl)),
      wayBack_(wayBack) {}

void AlertStep::operator()() {
  // A late tick may follow the one before at once; alerts wait a second.
  const MonoTime now = monitor_.clock().now().mono;
  if (judgedOnce_ && now - lastJudged_ < std::chrono::seconds(1)) return;
  judgedOnce_ = true;
  lastJudged_ = now;

  const AlertSettings settings = book_.settings();
  if (!settings.alertsOn || (settings.dailyUploadAlertGiB <= 0 && settings.monthlyQuotaGiB <= 0))
    return;
  // Totals alone: a busy day's peers would cost far more to copy each second.
  const State today = monitor_.snapshotWithoutPeers();
  Bytes before;
  if (settings.monthlyQuotaGiB > 0) before = monthBeforeToday(ranges_, dataFolder_, today.Day);
  AlertBook::Judged judged = book_.judge(today, before);
  // The alerts are given either way; the next write tries again.
  if (!judged.saved) monitor_.error("保存提醒设置失败：" + judged.saved.text());
  if (!wayBack_) return;
  for (const AlertRecord& alert : judged.alerts)
    wayBack_->notify(alertNotice(alert, dashboardUrl_));
}

}  // namespace fm

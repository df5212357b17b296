// The tick's alert step: today's figures judged against the alert settings,
// and each new alert told to the user outside the page.
#pragma once

#include <string>
#include <string_view>

#include "core/alert_book.h"
#include "core/clock.h"
#include "core/monitor.h"
#include "platform/platform.h"
#include "web/range_cache.h"

namespace fm {

// What a click on the alert's notice opens: the dashboard with the alert's
// program selected, or the dashboard alone for an alert of no program.
Notice alertNotice(const AlertRecord& alert, const std::string& dashboardUrl);

// Every byte but letters, digits and "-._~" as %XX, so that any group text
// survives a URL fragment and the page's decodeURIComponent.
std::string percentEncoded(std::string_view text);

class AlertStep {
 public:
  // All must outlive the step; wayBack may be null (nothing reaches the user
  // outside the page then).
  AlertStep(Monitor& monitor, AlertBook& book, RangeCache& ranges, std::string dataFolder,
            std::string dashboardUrl, WayBack* wayBack);

  // Called on every tick; judges at most once a second by the Monitor's
  // clock. Reads the stored days of the month only while a quota is set.
  void operator()();

 private:
  Monitor& monitor_;
  AlertBook& book_;
  RangeCache& ranges_;
  std::string dataFolder_;
  std::string dashboardUrl_;
  WayBack* wayBack_;
  bool judgedOnce_ = false;
  MonoTime lastJudged_{};
};

}  // namespace fm

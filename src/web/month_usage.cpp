#include "web/month_usage.h"

#include "web/day_range.h"

namespace fm {

Bytes monthBeforeToday(RangeCache& cache, const std::string& folder, const std::string& today) {
  Bytes sum;
  std::optional<int64_t> last = calendarDay(today);
  if (!last) return sum;
  // The day of the month is the text's last two digits.
  const int64_t first = *last - ((today[8] - '0') * 10 + (today[9] - '0') - 1);
  for (int64_t d = first; d < *last; ++d) {
    std::shared_ptr<const DayTotals> day = cache.storedDay(folder, dayTextOf(d));
    sum.Up += day->total.Up;
    sum.Down += day->total.Down;
  }
  return sum;
}

}  // namespace fm

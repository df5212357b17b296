// The settings file as read at start, and the body of a settings POST: any
// bytes are refused or read; what is read writes back to the same values.
// The first line is also tried as a POST's Content-Type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/alert_settings.h"
#include "fuzz_check.h"
#include "web/settings_route.h"

namespace {

bool inRange(double gib) { return gib >= 0 && gib <= fm::kMaxAlertGiB; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  fm::Result<fm::SettingsFile> file = fm::decodeSettingsFile(text);
  if (file) {
    const fm::SettingsFile& read = file.value();
    FM_FUZZ_CHECK(inRange(read.settings.dailyUploadAlertGiB));
    FM_FUZZ_CHECK(inRange(read.settings.monthlyQuotaGiB));
    FM_FUZZ_CHECK(read.alerts.size() <= fm::kMaxAlerts);
    const std::string written = fm::encodeSettingsFile(read);
    fm::Result<fm::SettingsFile> back = fm::decodeSettingsFile(written);
    FM_FUZZ_CHECK(back.ok());
    FM_FUZZ_CHECK(back.value() == read);
    FM_FUZZ_CHECK(fm::encodeSettingsFile(back.value()) == written);
  }

  fm::Result<fm::AlertSettings> body = fm::decodeSettingsBody(text);
  if (body) {
    FM_FUZZ_CHECK(inRange(body.value().dailyUploadAlertGiB));
    FM_FUZZ_CHECK(inRange(body.value().monthlyQuotaGiB));
    fm::Result<fm::AlertSettings> back = fm::decodeSettingsBody(fm::settingsJson(body.value()));
    FM_FUZZ_CHECK(back.ok());
    FM_FUZZ_CHECK(back.value() == body.value());
    // Every body the route takes is also a settings file.
    FM_FUZZ_CHECK(fm::decodeSettingsFile(text).ok());
  }

  const std::string_view firstLine = text.substr(0, text.find('\n'));
  if (fm::isJsonContentType(firstLine)) {
    // Only the media type and a charset of UTF-8, in any letter case.
    FM_FUZZ_CHECK(firstLine.size() >= 16);
  }
  return 0;
}

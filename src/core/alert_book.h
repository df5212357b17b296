// The alert settings, the alerts given and the recent ones for the whole run,
// shared by the tick (which judges) and the web workers (which read and
// replace the settings), and kept in the data folder's settings file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "alert_settings.h"
#include "annotated_mutex.h"
#include "clock.h"
#include "records.h"
#include "result.h"
#include "state.h"

namespace fm {

class AlertBook {
 public:
  struct Opened {
    std::shared_ptr<AlertBook> book;
    // Empty, or the one text the user is shown: the file could not be used,
    // was set aside (or could not be) and the start values are used.
    std::string problem;
  };
  // Reads the settings file of folder; without one, the start values. The
  // clock must outlive the book.
  static Opened open(std::string folder, Clock& clock);

  AlertSettings settings() const EXCLUDES(mu_);
  std::vector<AlertRecord> recent() const EXCLUDES(mu_);
  // Writes the file with these settings durably, then uses them. When the
  // write fails nothing changes and the error is returned.
  Status replace(const AlertSettings& settings) EXCLUDES(mu_, writing_);

  struct Judged {
    std::vector<AlertRecord> alerts;  // newly given, in order
    Status saved;                     // of writing them to the file
  };
  // Judges the figures (see judgeAlerts); new alerts are written to the file
  // at once, so that a restart does not give them again.
  Judged judge(const State& today, const Bytes& monthBeforeToday) EXCLUDES(mu_, writing_);

  const std::string& path() const { return path_; }

  AlertBook(std::string folder, Clock& clock, SettingsFile file);  // use open

 private:
  Status writeLocked(const std::string& content) REQUIRES(writing_);

  const std::string folder_;
  const std::string path_;
  Clock& clock_;
  // Taken before mu_ and held over a whole write, so that writes follow one
  // another and each one carries what is current when it starts; mu_ alone
  // is held only for copies, so readers never wait for the disk.
  Mutex writing_;
  mutable Mutex mu_;
  SettingsFile file_ GUARDED_BY(mu_);
};

}  // namespace fm

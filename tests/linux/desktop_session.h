// A real desktop for the notification tests: a virtual X display (Xvfb), a
// private session bus (dbus-daemon) and the dunst notification server on
// them, optionally run as another user; and dunst's own history read back
// with dunstctl.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fm::test {

// A process started with posix_spawn (no shell), killed and reaped at its
// end unless waited for.
class Spawned {
 public:
  Spawned() = default;
  ~Spawned();
  Spawned(Spawned&& o) noexcept;
  Spawned& operator=(Spawned&& o) noexcept;
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  // argv[0] is looked up in PATH; env is the whole environment. With
  // pipes, the child's standard input and output are pipes to this side.
  static Spawned start(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, bool pipes = false,
                       int passFd = -1);

  pid_t pid() const { return pid_; }
  // One line of the child's output (without its newline); nothing at its end.
  std::optional<std::string> readLine();
  void writeLine(const std::string& line);
  // All the output to its end, then the exit status (-1 when killed).
  int wait(std::string* output = nullptr);
  void kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

// The environment of this test process as a map.
std::map<std::string, std::string> ownEnvironment();

// Runs argv to its end; its standard output.
std::string runToEnd(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, int* status = nullptr);

// The command prefix that runs a program as uid/gid with no other group.
std::vector<std::string> asUser(uid_t uid, gid_t gid);

struct ShownNotification {
  std::string appName, summary, body;
};

// A display, a session bus at folder/bus and dunst on them, all run as the
// given user (the test's own when uid is nullopt).
class NotificationDesk {
 public:
  NotificationDesk(const std::string& folder,
                   std::optional<std::pair<uid_t, gid_t>> as = std::nullopt);
  ~NotificationDesk() = default;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& busAddress() const { return address_; }
  const std::string& display() const { return display_; }
  // The environment a client of this desktop has.
  std::map<std::string, std::string> clientEnvironment() const;

  // Ends dunst and the bus (the display stays) and starts them anew on the
  // same address.
  bool restartBus();
  // Ends dunst and the bus for good.
  void stopBus();

  // What dunst has shown, oldest first, once everything shown has been
  // closed into its history.
  std::vector<ShownNotification> history();
  // history() once it holds at least count notifications, or the limit passed.
  std::vector<ShownNotification> awaitHistory(size_t count, std::chrono::seconds limit);

 private:
  bool startBus();
  std::vector<std::string> prefix() const;

  std::string folder_;
  std::optional<std::pair<uid_t, gid_t>> as_;
  Spawned display_process_, bus_, dunst_;
  std::string display_, address_, why_;
  bool ready_ = false;
};

}  // namespace fm::test

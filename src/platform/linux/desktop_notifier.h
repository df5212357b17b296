// Desktop notifications for the program's user. A session bus admits only
// its own user, and under sudo the program is root: so the notices go to a
// small child process made at start, which runs as the user and speaks to
// the user's session bus. The program only hands each notice to it, never
// waiting.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/linux/desktop_user.h"
#include "platform/platform.h"

namespace fm {

class DesktopNotifier {
 public:
  DesktopNotifier(pid_t child, int socket) : child_(child), socket_(socket) {}
  // Ends the child as finish does.
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Hands the notice to the child and returns at once; dropped when the
  // child cannot take it now (busy with a bus that does not answer, or gone).
  // Any thread may call it, though not while finish runs.
  void notify(const Notice& notice);

  // Lets the child show what it holds and end, waiting a moment for that;
  // a child still held up by its bus then is killed. True when it ended by
  // itself. Later notices are dropped.
  bool finish();

  pid_t child() const { return child_; }

 private:
  pid_t child_;
  int socket_;
};

// Makes the child for user: it gives up root for the user when the program
// runs as root for them, and ends when the program does. Returns once the
// child says it runs as the user; a child that could not become the user
// is a failure. Must be called while the process has no other thread, for
// the child carries on without exec; refused otherwise.
Result<std::unique_ptr<DesktopNotifier>> startDesktopNotifier(const DesktopUser& user);

// The address of the user's session bus: DBUS_SESSION_BUS_ADDRESS of their
// desktop session (of the program's own environment when it runs as the
// user), else the bus socket of their runtime folder if there is one.
std::optional<std::string> sessionBusAddress(const DesktopUser& user);

}  // namespace fm

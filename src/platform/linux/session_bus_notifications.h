// Desktop notifications through a session bus (the freedesktop.org
// org.freedesktop.Notifications service), as the process's own user: a
// session bus admits its own user alone.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

struct DBusConnection;

namespace fm {

// The text as a body that a server reading markup shows as it is.
std::string escapeBodyMarkup(std::string_view text);

class SessionBusNotifications {
 public:
  SessionBusNotifications() = default;
  ~SessionBusNotifications();
  SessionBusNotifications(const SessionBusNotifications&) = delete;
  SessionBusNotifications& operator=(const SessionBusNotifications&) = delete;

  // Shows one notification on the bus at address (a D-Bus address, e.g.
  // "unix:path=/run/user/1000/bus") and waits for the server's answer, at
  // most a few seconds. The connection is kept for the next call to the same
  // address and made again when it was lost. title and text must be valid
  // UTF-8 without NUL. A server that reads markup in the body gets the text
  // escaped, so that it shows what the text says.
  Status show(const std::string& address, const std::string& title, const std::string& text);

 private:
  void disconnect();

  DBusConnection* connection_ = nullptr;
  std::string address_;
  bool bodyMarkup_ = true;  // of the server behind connection_
};

}  // namespace fm

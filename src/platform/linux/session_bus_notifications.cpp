#include "platform/linux/session_bus_notifications.h"

#include <dbus/dbus.h>

#include <cstdint>
#include <string_view>

namespace fm {

namespace {

constexpr const char* kAppName = "云帆灯塔";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A server that has not answered by then is not going to show it soon.
constexpr int kAnswerWaitMs = 5000;

// A DBusError that frees itself and says what went wrong.
struct BusError {
  DBusError e;
  BusError() { dbus_error_init(&e); }
  ~BusError() { dbus_error_free(&e); }
  Error error(const char* what) const {
    return Error{std::string(what) + ": " + (dbus_error_is_set(&e) ? e.message : "?")};
  }
};

// Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
// expire_timeout), the method as freedesktop.org defines the service.
DBusMessage* notifyCall(const std::string& title, const std::string& text) {
  DBusMessage* call = dbus_message_new_method_call(kService, kObject, kInterface, "Notify");
  if (!call) return nullptr;
  const char* app = kAppName;
  dbus_uint32_t replaces = 0;
  const char* icon = "";
  const char* summary = title.c_str();
  const char* body = text.c_str();
  dbus_int32_t expires = -1;  // the server's own default
  DBusMessageIter args, actions, hints;
  dbus_message_iter_init_append(call, &args);
  bool ok = dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &app) &&
            dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces) &&
            dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon) &&
            dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summary) &&
            dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &body);
  ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions) &&
       dbus_message_iter_close_container(&args, &actions);
  ok = ok && dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
       dbus_message_iter_close_container(&args, &hints);
  ok = ok && dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &expires);
  if (!ok) {
    dbus_message_unref(call);
    return nullptr;
  }
  return call;
}

// Whether the server reads markup in the body (its "body-markup"
// capability). A program's name is anyone's text: such a server would take
// "<a href=...>" or "<img src=...>" in it as its own markup.
bool readsBodyMarkup(DBusConnection* connection) {
  DBusMessage* call =
      dbus_message_new_method_call(kService, kObject, kInterface, "GetCapabilities");
  if (!call) return true;  // unknown: escaping shows the text, never runs it
  BusError failure;
  DBusMessage* answer =
      dbus_connection_send_with_reply_and_block(connection, call, kAnswerWaitMs, &failure.e);
  dbus_message_unref(call);
  if (!answer) return true;
  bool markup = false;
  DBusMessageIter args, names;
  if (dbus_message_iter_init(answer, &args) &&
      dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY &&
      dbus_message_iter_get_element_type(&args) == DBUS_TYPE_STRING) {
    dbus_message_iter_recurse(&args, &names);
    while (dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING) {
      const char* name = nullptr;
      dbus_message_iter_get_basic(&names, &name);
      if (name && std::string_view(name) == "body-markup") markup = true;
      dbus_message_iter_next(&names);
    }
  }
  dbus_message_unref(answer);
  return markup;
}

}  // namespace

std::string escapeBodyMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

SessionBusNotifications::~SessionBusNotifications() { disconnect(); }

void SessionBusNotifications::disconnect() {
  if (!connection_) return;
  dbus_connection_close(connection_);  // a private connection is closed by its owner
  dbus_connection_unref(connection_);
  connection_ = nullptr;
  address_.clear();
}

Status SessionBusNotifications::show(const std::string& address, const std::string& title,
                                     const std::string& text) {
  // libdbus ends the process on a malformed string rather than refusing it.
  if (!dbus_validate_utf8(title.c_str(), nullptr) || !dbus_validate_utf8(text.c_str(), nullptr) ||
      title.find('\0') != std::string::npos || text.find('\0') != std::string::npos) {
    return Error{"Notify: not a D-Bus string"};
  }
  if (connection_ && (address != address_ || !dbus_connection_get_is_connected(connection_)))
    disconnect();
  if (!connection_) {
    BusError failure;
    // Private: the shared connection of libdbus would be kept by the
    // library and never closed.
    DBusConnection* made = dbus_connection_open_private(address.c_str(), &failure.e);
    if (!made) return failure.error("connect");
    dbus_connection_set_exit_on_disconnect(made, FALSE);
    connection_ = made;
    address_ = address;
    if (!dbus_bus_register(connection_, &failure.e)) {
      disconnect();
      return failure.error("Hello");
    }
    bodyMarkup_ = readsBodyMarkup(connection_);
  }
  DBusMessage* call = notifyCall(title, bodyMarkup_ ? escapeBodyMarkup(text) : text);
  if (!call) return Error{"Notify: out of memory"};
  BusError failure;
  DBusMessage* answer =
      dbus_connection_send_with_reply_and_block(connection_, call, kAnswerWaitMs, &failure.e);
  dbus_message_unref(call);
  if (!answer) {
    // No server, or a server that went away: the next notice starts anew.
    if (!dbus_connection_get_is_connected(connection_)) disconnect();
    return failure.error("Notify");
  }
  dbus_message_unref(answer);
  return Status();
}

}  // namespace fm

/*
 * Runs programs as child processes and, on top of that, builds a private desktop whose
 * notifications can be read back. Spawned owns one child, holding its pid and our pipe ends, with
 * -1 for whatever it does not have. NotificationDesk starts the display first, then the bus, then
 * dunst, because dunst gets the display and the bus address through its environment. A step that
 * fails leaves its reason in why_ and ends the setup. History is read by running dunstctl to its
 * end with that same environment and parsing what it prints.
 */
#include "desktop_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

extern char** environ;

namespace fm::test {

Spawned::~Spawned() { kill(); }

// The source is left with -1 throughout, so its destructor neither kills the child nor closes
// descriptors that now belong here.
Spawned::Spawned(Spawned&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), pending_(std::move(o.pending_)) {
  o.pid_ = o.in_ = o.out_ = -1;
}

Spawned& Spawned::operator=(Spawned&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended and reaped first; overwriting its pid would leave it running
    // with no owner.
    kill();
    pid_ = o.pid_;
    in_ = o.in_;
    out_ = o.out_;
    pending_ = std::move(o.pending_);
    o.pid_ = o.in_ = o.out_ = -1;
  }
  return *this;
}

// The child gets exactly env, nothing inherited, and passFd appears in it as descriptor 3. A
// failed spawn shows only as pid_ staying -1.
Spawned Spawned::start(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, bool pipes, int passFd) {
  Spawned s;
  std::vector<std::string> args = argv, entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> av, ev;
  // These pointers lead into args and entries, so neither vector may change until the spawn is
  // done.
  for (std::string& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  for (std::string& e : entries) ev.push_back(e.data());
  ev.push_back(nullptr);
  int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (pipes) {
    // Close-on-exec keeps our pipe ends out of the child, while the dup2 copies on 0 and 1 stay
    // open. A child holding its own copy of toChild[1] would never see its input end.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return s;
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, null, 0);
    posix_spawn_file_actions_adddup2(&actions, null, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, null, 2);
  if (passFd >= 0) posix_spawn_file_actions_adddup2(&actions, passFd, 3);
  pid_t pid = -1;
  if (posix_spawnp(&pid, av[0], &actions, nullptr, av.data(), ev.data()) == 0) s.pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  close(null);
  if (pipes) {
    // With the child's ends closed here, reading out_ reaches end of file once the child's side is
    // gone.
    close(toChild[0]);
    close(fromChild[1]);
    s.in_ = toChild[1];
    s.out_ = fromChild[0];
  }
  return s;
}

// Blocks until a full line is there; bytes read past it wait in pending_ for the next call. Output
// "a\nb" and then end of file gives "a", "b", then nullopt.
std::optional<std::string> Spawned::readLine() {
  while (true) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_);
      out_ = -1;
      if (pending_.empty()) return std::nullopt;
      std::string line = std::move(pending_);
      pending_.clear();
      return line;
    }
    pending_.append(buf, size_t(n));
  }
}

void Spawned::writeLine(const std::string& line) {
  std::string text = line + "\n";
  // A pipe may take only part of the text, so the rest is written from where the last write
  // stopped.
  for (size_t done = 0; in_ >= 0 && done < text.size();) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
}

int Spawned::wait(std::string* output) {
  // Closing the input first lets a child that reads to its end finish. Its output is then drained
  // before waitpid, since a child blocked on a full pipe would never exit.
  if (in_ >= 0) close(in_);
  in_ = -1;
  std::string all;
  while (std::optional<std::string> line = readLine()) all += *line + "\n";
  if (output) *output = all;
  if (pid_ < 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A child ended by a signal gives -1, the same as one that never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Spawned::kill() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  in_ = out_ = -1;
  // Only a real pid may pass: kill with -1 would signal every process we have permission to
  // signal. Resetting the fields makes a second call harmless.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

std::map<std::string, std::string> ownEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Split at the first '=', so "A=b=c" gives A the value "b=c".
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

std::string runToEnd(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, int* status) {
  Spawned s = Spawned::start(argv, env, true);
  std::string out;
  int code = s.wait(&out);
  if (status) *status = code;
  return out;
}

std::vector<std::string> asUser(uid_t uid, gid_t gid) {
  return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
          "--clear-groups"};
}

NotificationDesk::NotificationDesk(const std::string& folder,
                                   std::optional<std::pair<uid_t, gid_t>> as)
    : folder_(folder), as_(as) {
  // The display picks a free number of its own and says which.
  int number[2];
  if (pipe2(number, O_CLOEXEC) != 0) {
    why_ = "pipe";
    return;
  }
  display_process_ =
      Spawned::start({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
                     {{"PATH", "/usr/bin:/bin"}}, false, number[1]);
  // Our copy of the write end must go, or the read below would hang if Xvfb exits without writing
  // a number.
  close(number[1]);
  std::string digits;
  char c;
  while (read(number[0], &c, 1) == 1 && c != '\n') digits.push_back(c);
  close(number[0]);
  if (digits.empty()) {
    why_ = "Xvfb did not start";
    return;
  }
  display_ = ":" + digits;
  // The bus runs as this user and creates its socket in the folder, so the user must own it.
  if (as_ && chown(folder_.c_str(), as_->first, as_->second) != 0) {
    why_ = "chown";
    return;
  }
  ready_ = startBus();
}

std::vector<std::string> NotificationDesk::prefix() const {
  return as_ ? asUser(as_->first, as_->second) : std::vector<std::string>{};
}

std::map<std::string, std::string> NotificationDesk::clientEnvironment() const {
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", folder_},
          {"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", address_}};
}

bool NotificationDesk::startBus() {
  std::vector<std::string> bus = prefix();
  for (const char* a : {"dbus-daemon", "--session", "--nofork", "--print-address=1"})
    bus.push_back(a);
  bus.push_back("--address=unix:path=" + folder_ + "/bus");
  bus_ = Spawned::start(bus, {{"PATH", "/usr/bin:/bin"}}, true);
  std::optional<std::string> printed = bus_.readLine();  // once it listens
  if (!printed || printed->empty()) {
    why_ = "dbus-daemon did not start";
    return false;
  }
  // Set before dunst starts, because clientEnvironment() passes it on.
  address_ = "unix:path=" + folder_ + "/bus";
  std::vector<std::string> server = prefix();
  server.push_back("dunst");
  dunst_ = Spawned::start(server, clientEnvironment());
  // Ready once it owns the service's name on the bus.
  std::vector<std::string> ask = prefix();
  for (const char* a : {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.freedesktop.Notifications"})
    ask.push_back(a);
  // Up to 200 tries with 50 ms between them, so about 10 s plus the time the commands take.
  for (int i = 0; i < 200; ++i) {
    if (runToEnd(ask, clientEnvironment()).find("boolean true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_ = "dunst did not take the notifications service";
  return false;
}

// The display stays up and the bus returns at the same address, but dunst is a new process.
bool NotificationDesk::restartBus() {
  stopBus();
  return startBus();
}

void NotificationDesk::stopBus() {
  dunst_.kill();
  bus_.kill();
  // A killed daemon leaves its socket file behind, and the next one could not bind to that path.
  unlink((folder_ + "/bus").c_str());
}

std::vector<ShownNotification> NotificationDesk::history() {
  // Notifications enter dunst's history only when closed, so those still on screen are closed
  // before listing.
  std::vector<std::string> close = prefix(), list = prefix();
  close.insert(close.end(), {"dunstctl", "close-all"});
  list.insert(list.end(), {"dunstctl", "history"});
  runToEnd(close, clientEnvironment());
  std::string text = runToEnd(list, clientEnvironment());
  std::vector<ShownNotification> shown;
  // Parsing without exceptions turns empty or broken output into a discarded value, and so into an
  // empty list.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.contains("data") || !doc["data"].is_array() || doc["data"].empty())
    return shown;
  for (const nlohmann::json& n : doc["data"][0]) {
    ShownNotification s;
    s.appName = n.value("/appname/data"_json_pointer, "");
    s.summary = n.value("/summary/data"_json_pointer, "");
    s.body = n.value("/body/data"_json_pointer, "");
    shown.push_back(s);
  }
  // dunst lists its history newest first.
  return std::vector<ShownNotification>(shown.rbegin(), shown.rend());
}

std::vector<ShownNotification> NotificationDesk::awaitHistory(size_t count,
                                                              std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<ShownNotification> shown = history();
  // The limit is checked between queries, and on timeout the result may hold fewer than count.
  while (shown.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shown = history();
  }
  return shown;
}

}  // namespace fm::test

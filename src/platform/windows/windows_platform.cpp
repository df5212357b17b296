// The Windows answers to what the application needs from the system.
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <cstdlib>

#include "core/day_file.h"
#include "core/os/windows/utf16.h"
#include "core/os/windows/windows_error.h"
#include "platform/logic/connection_seeding.h"
#include "platform/logic/live_capture.h"
#include "platform/logic/process_identity.h"
#include "platform/logic/start_checks.h"
#include "platform/platform.h"
#include "platform/windows/bcrypt_packet_cipher.h"
#include "platform/windows/iphlpapi_owner_tables.h"
#include "platform/windows/kernel32_process_queries.h"
#include "platform/windows/message_box.h"
#include "platform/windows/shell_start_system.h"
#include "platform/windows/tray_window.h"
#include "platform/windows/windows_library_loader.h"

namespace fm {

namespace {

// The console handler runs on a thread of its own; it needs somewhere to
// reach the stop request from.
std::function<void()>* interruptDelivery = nullptr;

BOOL WINAPI onConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    if (interruptDelivery) (*interruptDelivery)();
    return TRUE;
  }
  return FALSE;
}

std::string envText(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return std::string();
  return fromUtf16(buf, n);
}

class WindowsPlatform final : public Platform {
 public:
  bool prepare() override {
    ShellStartSystem system;
    return prepareStart(system, instanceMutex_);
  }

  // On Windows the per-user cache folder is LOCALAPPDATA itself, so when the
  // variable is empty the folder is relative to the working directory.
  std::string dataFolder() override { return fm::dataFolder(envText(L"LOCALAPPDATA"), ""); }

  Result<StopCapture> startCapture(Monitor& monitor) override {
    IdentifyFn identify = [this](uint32_t pid) { return fm::identify(processes_, pid); };
    auto seed = [this, &monitor, identify] { seedConnections(monitor, tables_, identify); };
    CaptureServices services{library_, identify, seed};
    // Without the system's cipher only QUIC's names go unread; the capture
    // itself does not need it, so its failure stops nothing.
    if (!cipher_) {
      Result<std::unique_ptr<PacketCipher>> made = makeBcryptPacketCipher();
      if (made) cipher_ = std::move(made.value());
    }
    services.cipher = cipher_.get();
    return fm::startCapture(monitor, services);
  }

  Status randomBytes(uint8_t* out, size_t count) override {
    NTSTATUS s = BCryptGenRandom(nullptr, out, ULONG(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (s != 0) return Error{"BCryptGenRandom: " + windowsErrorText(ULONG(s))};
    return Status();
  }

  void openBrowser(const std::string& url) override {
    std::wstring w = toUtf16(url);
    ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }

  void message(const std::string& text) override { showMessageBox(text); }

  void onInterrupt(std::function<void()> deliver) override {
    static std::function<void()> held;
    held = std::move(deliver);
    interruptDelivery = &held;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
  }

  void writeOutputLine(const std::string& line) override {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    std::string bytes = line + "\n";
    DWORD written = 0;
    WriteFile(out, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  }

  Result<std::unique_ptr<WayBack>> offerWayBack(WayBackActions actions) override {
    return openTrayWindow(std::move(actions));
  }

 private:
  // The platform lives as long as the program, and so does what it holds:
  // the capture's tasks use these, and the mutex is never closed.
  Kernel32ProcessQueries processes_;
  IphlpapiOwnerTables tables_;
  WindowsLibraryLoader library_;
  std::unique_ptr<PacketCipher> cipher_;
  StartSystem::Handle instanceMutex_ = nullptr;
};

}  // namespace

std::unique_ptr<Platform> makeSystemPlatform() { return std::make_unique<WindowsPlatform>(); }

}  // namespace fm

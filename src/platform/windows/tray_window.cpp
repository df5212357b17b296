#include "platform/windows/tray_window.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <deque>
#include <future>
#include <string>
#include <thread>

#include "core/annotated_mutex.h"
#include "core/os/windows/utf16.h"
#include "core/os/windows/windows_error.h"
#include "platform/logic/tray_menu.h"
#include "platform/windows/program_resource_ids.h"

namespace fm {

namespace {

constexpr const char* kNoTrayWindow = "无法显示通知区域图标：";
// Not the message box's caption, which tools look for among the program's
// windows.
constexpr const wchar_t* kTrayWindowTitle = L"云帆灯塔 FlowMeridian · 通知区域";
constexpr UINT kIconId = 1;
constexpr UINT kIconMessage = kTrayIconMessage;
static_assert(kIconMessage == WM_APP + 1);
// A second start's request; the answer tells it apart from a window of
// another kind, which answers 0 to a message it does not know.
constexpr const wchar_t* kOpenRequestName = L"FlowMeridian.OpenDashboard";
constexpr LRESULT kOpenAnswer = 0x464D;
// The tooltip is read again when the pointer rests on the icon, at most this
// often: reading the status takes a snapshot.
constexpr auto kTipRefresh = std::chrono::seconds(1);
// Tells the window's thread that notices wait for it.
constexpr UINT kNoticeMessage = WM_APP + 2;
static_assert(kNoticeMessage != kIconMessage);
// Notices not yet shown while the window's thread is held up; the oldest
// go first, and later balloons replace earlier ones anyway.
constexpr size_t kPendingNoticeLimit = 16;

// Copies text into a fixed field of the notification area's record, cut to
// the field and never inside a surrogate pair.
template <size_t N>
void copyCut(const std::wstring& text, wchar_t (&field)[N]) {
  size_t n = std::min(text.size(), N - 1);
  if (n > 0 && n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
  text.copy(field, n);
  field[n] = L'\0';
}

class TrayWindow final : public WayBack {
 public:
  explicit TrayWindow(WayBackActions actions) : actions_(std::move(actions)) {}
  ~TrayWindow() override {
    // The window must be destroyed on its own thread, which then ends.
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  // Never waits for the window's thread, which may be held in a call of the
  // notification area: the notice waits in pending_ and the thread is told.
  void notify(const Notice& notice) override EXCLUDES(noticeMu_) {
    {
      MutexLock lock(noticeMu_);
      if (pending_.size() >= kPendingNoticeLimit) pending_.pop_front();
      pending_.push_back(notice);
    }
    PostMessageW(window_, kNoticeMessage, 0, 0);
  }

  Status start() {
    std::promise<Status> made;
    std::future<Status> ready = made.get_future();
    thread_ = std::thread([this, made = std::move(made)]() mutable { run(made); });
    return ready.get();
  }

 private:
  void run(std::promise<Status>& made) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The exe's own icon; a test program has none.
    icon_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(FM_PROGRAM_ICON), IMAGE_ICON,
                                          GetSystemMetrics(SM_CXSMICON),
                                          GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    ownIcon_ = icon_ != nullptr;
    if (!icon_) icon_ = LoadIconW(nullptr, IDI_APPLICATION);

    WNDCLASSEXW kind{};
    kind.cbSize = sizeof kind;
    kind.lpfnWndProc = procedure;
    kind.hInstance = instance;
    kind.hIcon = icon_;
    kind.lpszClassName = kTrayWindowClass;
    if (!RegisterClassExW(&kind) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      made.set_value(Error{kNoTrayWindow + windowsErrorText(GetLastError())});
      forgetIcon();
      return;
    }
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    openRequest_ = RegisterWindowMessageW(kOpenRequestName);
    // Top-level, so that Explorer's broadcast reaches it, and never shown.
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayWindowClass, kTrayWindowTitle, WS_POPUP, 0,
                                  0, 0, 0, nullptr, nullptr, instance, this);
    if (!window) {
      made.set_value(Error{kNoTrayWindow + windowsErrorText(GetLastError())});
      forgetIcon();
      return;
    }
    window_ = window;
    // The program runs elevated, Explorer does not: without this, the
    // system drops Explorer's restart notice on its way here.
    ChangeWindowMessageFilterEx(window, taskbarCreated_, MSGFLT_ALLOW, nullptr);
    // Start-up goes on before the icon is added: a busy Explorer holds the
    // call, and no one is to wait for it.
    made.set_value(Status());
    addIcon();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    forgetIcon();
  }

  void forgetIcon() {
    if (ownIcon_) DestroyIcon(icon_);  // the system's own icon is shared
    icon_ = nullptr;
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<TrayWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    return self->handle(window, message, wParam, lParam);
  }

  LRESULT handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kIconMessage) {
      // The icon keeps the first version of the callback (no NIM_SETVERSION):
      // lParam is the event itself, the balloon's among the pointer's.
      switch (LOWORD(lParam)) {
        case NIN_BALLOONUSERCLICK:
          openLatestNotice();
          break;
        case WM_LBUTTONDBLCLK:
          runTrayCommand(kTrayMenu[0].command, actions_);
          break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          showMenu(window);
          break;
        case WM_MOUSEMOVE:
          refreshTip();
          break;
      }
      return 0;
    }
    if (message == openRequest_ && openRequest_ != 0) {
      // Answered first: the browser start may take a while, and the second
      // start waits for the answer only.
      ReplyMessage(kOpenAnswer);
      runTrayCommand(TrayCommand::OpenDashboard, actions_);
      return kOpenAnswer;
    }
    if (message == taskbarCreated_ && taskbarCreated_ != 0) {
      // A new Explorer knows no icons: this one comes back.
      addIcon();
      return 0;
    }
    switch (message) {
      case kNoticeMessage:
        showPendingNotices();
        return 0;
      case WM_COMMAND:
        if (HIWORD(wParam) == 0) {  // from the menu
          if (std::optional<TrayCommand> command = trayCommandOf(LOWORD(wParam)))
            runTrayCommand(*command, actions_);
        }
        return 0;
      case WM_DESTROY: {
        NOTIFYICONDATAW gone = iconData(0);
        Shell_NotifyIconW(NIM_DELETE, &gone);
        PostQuitMessage(0);
        return 0;
      }
    }
    return DefWindowProcW(window, message, wParam, lParam);
  }

  NOTIFYICONDATAW iconData(UINT flags) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window_;
    d.uID = kIconId;
    d.uFlags = flags;
    d.uCallbackMessage = kIconMessage;
    d.hIcon = icon_;
    copyCut(tip_, d.szTip);
    return d;
  }

  // Not an error when it fails: Explorer may not run yet, and its start
  // announcement brings the icon back.
  void addIcon() {
    readTip();
    NOTIFYICONDATAW d = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    Shell_NotifyIconW(NIM_ADD, &d);
  }

  void readTip() {
    tip_ = toUtf16(trayTip(actions_.status ? actions_.status() : std::string()));
    tipRead_ = std::chrono::steady_clock::now();
  }

  void refreshTip() {
    if (std::chrono::steady_clock::now() - tipRead_ < kTipRefresh) return;
    std::wstring before = tip_;
    readTip();
    if (tip_ == before) return;
    NOTIFYICONDATAW d = iconData(NIF_TIP);
    Shell_NotifyIconW(NIM_MODIFY, &d);
  }

  // Each notice as a balloon of the icon, which Windows 10 and 11 show as a
  // notification; a later one replaces the one shown. An icon that is not
  // there (its first adding came before the notification area was ready)
  // is added first; without a notification area the notice is dropped: the
  // page lists the alerts anyway.
  void showPendingNotices() EXCLUDES(noticeMu_) {
    std::deque<Notice> notices;
    {
      MutexLock lock(noticeMu_);
      notices.swap(pending_);
    }
    for (const Notice& notice : notices) {
      NOTIFYICONDATAW d = iconData(NIF_INFO);
      copyCut(toUtf16(notice.title), d.szInfoTitle);
      copyCut(toUtf16(notice.text), d.szInfo);
      d.dwInfoFlags = NIIF_INFO;
      bool shown = Shell_NotifyIconW(NIM_MODIFY, &d);
      if (!shown) {
        addIcon();
        shown = Shell_NotifyIconW(NIM_MODIFY, &d);
      }
      if (shown) latestUrl_ = notice.openUrl;
    }
  }

  // A click on the balloon: the shown one is the latest, as only the latest
  // stays.
  void openLatestNotice() {
    if (latestUrl_.empty()) return;
    if (actions_.openUrl)
      actions_.openUrl(latestUrl_);
    else if (actions_.openDashboard)
      actions_.openDashboard();
  }

  void showMenu(HWND window) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (const TrayMenuItem& item : kTrayMenu)
      AppendMenuW(menu, MF_STRING, UINT_PTR(item.command), toUtf16(item.text).c_str());
    SetMenuDefaultItem(menu, UINT(kTrayMenu[0].command), FALSE);
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu stays open when the user clicks
    // elsewhere; the empty message after it lets a second click open it
    // again (both as the notification area's own documentation asks).
    SetForegroundWindow(window);
    TrackPopupMenuEx(menu, TPM_RIGHTBUTTON, at.x, at.y, window, nullptr);
    PostMessageW(window, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  const WayBackActions actions_;
  std::thread thread_;
  // Written by the window's thread before start returns, then read only.
  HWND window_ = nullptr;
  // Of the window's thread alone.
  HICON icon_ = nullptr;
  bool ownIcon_ = false;
  UINT taskbarCreated_ = 0;
  UINT openRequest_ = 0;
  std::wstring tip_;
  std::chrono::steady_clock::time_point tipRead_{};
  std::string latestUrl_;  // of the balloon shown last
  // Handed from notify to the window's thread.
  Mutex noticeMu_;
  std::deque<Notice> pending_ GUARDED_BY(noticeMu_);
};

}  // namespace

Result<std::unique_ptr<WayBack>> openTrayWindow(WayBackActions actions) {
  auto tray = std::make_unique<TrayWindow>(std::move(actions));
  if (Status made = tray->start(); !made) return Error{made.text()};
  return std::unique_ptr<WayBack>(std::move(tray));
}

bool askTrayWindowToOpenDashboard(std::chrono::milliseconds limit) {
  UINT request = RegisterWindowMessageW(kOpenRequestName);
  if (request == 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The running instance may still be starting: its window comes once its
    // page serves.
    if (HWND window = FindWindowW(kTrayWindowClass, nullptr)) {
      DWORD_PTR answer = 0;
      if (SendMessageTimeoutW(window, request, 0, 0, SMTO_ABORTIFHUNG | SMTO_ERRORONEXIT,
                              UINT(left.count()), &answer) != 0 &&
          answer == DWORD_PTR(kOpenAnswer)) {
        return true;
      }
    }
    Sleep(DWORD(std::min<int64_t>(100, left.count())));
  }
}

}  // namespace fm

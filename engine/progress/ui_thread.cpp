#include "engine/progress/ui_thread.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTimer>
#include <QtGlobal>
#include <chrono>

#include "platform/display.h"

namespace nimbal {
namespace {

// Tasks from the command's thread are picked up this often; the windows
// themselves redraw on timers of their own.
constexpr int kPumpIntervalMs = 20;

// What the toolkit says just before it ends the process because the
// connection to the X server broke.
constexpr char kX11ConnectionBroke[] = "The X11 connection broke";

// Qt's own warnings go to the support trace, not to a console nobody reads.
void ForwardQtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
  const QByteArray text = message.toLocal8Bit();
  WindowTrace("Qt: %s", text.constData());
  if (text.startsWith(kX11ConnectionBroke)) UiThread::Get().HoldAfterDisplayLoss();
}

bool WaylandPluginInstalled() {
  const QDir folder(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
  return !folder.entryList({"libqwayland*.so"}, QDir::Files).isEmpty();
}

}  // namespace

UiThread& UiThread::Get() {
  static UiThread* thread = new UiThread();
  return *thread;
}

bool UiThread::Acquire() {
  std::lock_guard lock(use_mu_);
  if (DisplayLost()) return false;
  if (uses_ > 0) {
    ++uses_;
    return true;
  }
  // Probed here, before Qt starts: Qt ends the process on a display it
  // cannot open, and that would leave the caller without a result file.
  const platform::DisplayKind kind = platform::ProbeDisplay();
  if (kind == platform::DisplayKind::kNone) {
    WindowTrace("No display: the progress is not shown in a window");
    return false;
  }
  if (!thread_started_) {
    // Never joined: it outlives every window and holds nothing between them.
    std::thread(&UiThread::Loop, this).detach();
    thread_started_ = true;
  }
  std::future<bool> ready;
  {
    std::lock_guard tasks_lock(tasks_mu_);
    start_answer_ = std::promise<bool>();
    ready = start_answer_.get_future();
    start_kind_ = static_cast<int>(kind);
    start_requested_ = true;
    quit_ = false;
  }
  tasks_cv_.notify_all();
  // A display lost while the toolkit starts leaves no answer.
  while (ready.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (DisplayLost()) return false;
  }
  if (!ready.get()) return false;
  uses_ = 1;
  return true;
}

void UiThread::Release() {
  std::lock_guard lock(use_mu_);
  if (uses_ == 0) return;
  if (--uses_ > 0) return;
  std::unique_lock tasks_lock(tasks_mu_);
  quit_ = true;
  tasks_cv_.wait(tasks_lock, [this] { return !session_running_ || display_lost_; });
}

bool UiThread::DisplayLost() {
  std::lock_guard lock(tasks_mu_);
  return display_lost_;
}

void UiThread::HoldAfterDisplayLoss() {
  {
    std::lock_guard lock(tasks_mu_);
    if (!display_lost_) {
      WindowTrace("The display went away: the progress is no longer shown in a window");
    }
    display_lost_ = true;
    tasks_.clear();
  }
  tasks_cv_.notify_all();
  // Returning would let the toolkit end the process. The toolkit's objects
  // stay with this thread, unused, until the process ends.
  std::mutex never;
  std::unique_lock lock(never);
  std::condition_variable wake;
  for (;;) wake.wait(lock);
}

void UiThread::RunAndWait(std::function<void()> task) {
  std::unique_lock lock(tasks_mu_);
  if (display_lost_) return;
  tasks_.push_back(std::move(task));
  const uint64_t ticket = ++posted_;
  tasks_cv_.wait(lock, [&] { return completed_ >= ticket || display_lost_; });
}

void UiThread::RunPending() {
  std::deque<std::function<void()>> tasks;
  bool quit = false;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
    quit = quit_;
  }
  for (auto& task : tasks) {
    task();
    {
      std::lock_guard lock(tasks_mu_);
      ++completed_;
    }
    tasks_cv_.notify_all();
  }
  if (quit) QCoreApplication::quit();
}

void UiThread::Loop() {
  for (;;) {
    int kind = 0;
    std::promise<bool> started;
    {
      std::unique_lock lock(tasks_mu_);
      tasks_cv_.wait(lock, [this] { return start_requested_; });
      start_requested_ = false;
      kind = start_kind_;
      started = std::move(start_answer_);
      session_running_ = true;
    }
    RunSession(kind, started);
    {
      std::lock_guard lock(tasks_mu_);
      session_running_ = false;
    }
    tasks_cv_.notify_all();
  }
}

void UiThread::RunSession(int display_kind, std::promise<bool>& started) {
  qInstallMessageHandler(ForwardQtMessage);
  const bool wayland = display_kind == static_cast<int>(platform::DisplayKind::kWayland);
  if (wayland && !WaylandPluginInstalled()) {
    WindowTrace(
        "No Wayland support installed for the toolkit: the progress is not shown in a window");
    started.set_value(false);
    return;
  }
  // The platform is the one probed, whatever QT_QPA_PLATFORM says.
  static char program[] = "NimbalEClient";
  static char option[] = "-platform";
  static char xcb[] = "xcb";
  static char wayland_name[] = "wayland";
  char* argv[] = {program, option, wayland ? wayland_name : xcb, nullptr};
  int argc = 3;
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QTimer pump;
  QObject::connect(&pump, &QTimer::timeout, [this] { RunPending(); });
  pump.start(kPumpIntervalMs);
  started.set_value(true);
  app.exec();
  // Tasks posted after the end was asked for still run (none is expected:
  // the last use is given back after its window is gone).
  RunPending();
}

}  // namespace nimbal

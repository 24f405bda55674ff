#include "engine/logging/trace.h"

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/logging/folders.h"
#include "platform/files.h"
#include "platform/ipc.h"

namespace nimbal {
namespace {

constexpr size_t kMessageBufferSize = 30720;
constexpr size_t kLineBufferSize = 4096;
// How long a line waits for the viewer to take the previous one. A live
// viewer on a busy machine may not run for tens of milliseconds (a process
// that slept 10 ms was seen to wake 35 ms late on a loaded machine); within
// this bound it never loses a line. A viewer that stopped
// taking lines costs this once: afterwards lines are offered without
// waiting until it takes one again (a viewer that died costs nothing, its
// process is checked first).
constexpr int kChannelWaitMs = 500;

// Looking for a viewer takes several system calls (the runtime folder, the
// channel's semaphore), and a job traces a few lines per file it sends. When
// no viewer exists, the next look is made this much later: a viewer started
// meanwhile gets the lines from then on.
constexpr int64_t kViewerRecheckMs = 250;

std::atomic<bool> g_viewer_stalled{false};
// Until this time (monotonic milliseconds) lines are not offered: the last
// look found no viewer.
std::atomic<int64_t> g_no_viewer_until{0};

int64_t MonotonicMs() {
  struct timespec ts = {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A child process looks for a viewer at its first line, whatever its parent
// found.
void ForgetAbsentViewer() { g_no_viewer_until.store(0, std::memory_order_relaxed); }
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, ForgetAbsentViewer);

void SendToViewer(const std::string& line) {
  const int64_t now = MonotonicMs();
  if (now < g_no_viewer_until.load(std::memory_order_relaxed)) return;
  bool stalled = g_viewer_stalled.load(std::memory_order_relaxed);
  bool absent = false;
  bool sent = platform::SendDebugLine(line, stalled ? 0 : kChannelWaitMs, &absent);
  if (absent) {
    g_no_viewer_until.store(now + kViewerRecheckMs, std::memory_order_relaxed);
    return;
  }
  if (sent == stalled) g_viewer_stalled.store(!sent, std::memory_order_relaxed);
}

// The process-wide trace file, opened by the first line after the start (or
// after Reopen) and kept open until the process ends.
class TraceWriter {
 public:
  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) Open();
    // One append per line: the kernel puts it at the current end of the file
    // even when another engine process wrote there since.
    if (file_.is_open()) (void)file_.Append(line.data(), line.size());
  }

  void OpenFor(const std::string& user_name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) Open(user_name);
  }

  void Reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = platform::File();
    opened_ = false;
  }

 private:
  // The account folder of the user named in UserName.txt right now.
  void Open() { Open(ReadUserNameFile()); }

  void Open(const std::string& user_name) {
    opened_ = true;
    std::string folder = GetProgramFolder() + "NimbalE" + user_name;
    (void)platform::CreateFolder(folder, 0700);
    file_ = platform::File::Open(folder + "\\ITraceFile.txt", platform::Access::kWrite,
                                 platform::Share::kReadWrite, platform::Disposition::kOpenAlways,
                                 nullptr, 0600);
  }

  std::mutex mutex_;
  bool opened_ = false;
  platform::File file_;
};

TraceWriter& Writer() {
  static TraceWriter* writer = new TraceWriter();  // lives until the process ends
  return *writer;
}

// The lines of this thread under a TraceHold. Written when the holds end,
// when they pass kHeldBytesMax, and when the thread ends (exit() too).
constexpr size_t kHeldBytesMax = 64 * 1024;
struct HeldLines {
  int depth = 0;
  std::string text;
  void Flush() {
    if (text.empty()) return;
    Writer().Write(text);
    text.clear();
  }
  ~HeldLines() { Flush(); }
};
thread_local HeldLines t_held;

}  // namespace

TraceHold::TraceHold() { ++t_held.depth; }

TraceHold::~TraceHold() {
  if (--t_held.depth == 0) t_held.Flush();
}

void TraceHold::Flush() { t_held.Flush(); }

void ReopenTraceFile() { Writer().Reopen(); }

void OpenTraceFileOf(const std::string& user_name) { Writer().OpenFor(user_name); }

std::string BuildTraceLine(const struct tm& local, int milliseconds, std::string_view message) {
  char prefix[32];
  int n = std::snprintf(prefix, sizeof(prefix), "%02u:%02u:%02u.%03u  ",
                        static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                        static_cast<unsigned>(local.tm_sec), static_cast<unsigned>(milliseconds));
  std::string line(prefix, static_cast<size_t>(n));
  size_t room = kLineBufferSize - 1 - line.size();
  line.append(message.substr(0, room));
  return line;
}

void Trace(const char* format, ...) {
  // Not zero-filled: vsnprintf ends the text.
  char message[kMessageBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  std::string line = BuildTraceLine(local, static_cast<int>(tv.tv_usec / 1000), message);

  if (t_held.depth > 0) {
    t_held.text += line;
    t_held.text += " \r\n";
    if (t_held.text.size() >= kHeldBytesMax) t_held.Flush();
  } else {
    Writer().Write(line + " \r\n");
  }

  SendToViewer(line.substr(0, platform::kDebugLineMax - 1) + "\n");
}

namespace {

std::string FormatTm(const struct tm& t, char time_sep) {
  int year = t.tm_year + 1900;
  auto in = [](int v, int hi) { return v >= 0 && v <= hi; };
  if (!in(year, 9999) || !in(t.tm_mon, 11) || !in(t.tm_mday, 31) || !in(t.tm_hour, 23) ||
      !in(t.tm_min, 59) || !in(t.tm_sec, 60)) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%02d-%02d-%d %02d%c%02d%c%02d", t.tm_mon + 1, t.tm_mday,
                  year, t.tm_hour, time_sep, t.tm_min, time_sep, t.tm_sec);
    return buf;
  }
  // The common case without printf: the selection formats one time per file
  // of a walk, hundreds of thousands of them.
  char buf[20];
  auto two = [&buf](int at, int v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, t.tm_mon + 1);
  buf[2] = '-';
  two(3, t.tm_mday);
  buf[5] = '-';
  size_t n = 6;
  char digits[4];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + year % 10);
    year /= 10;
  } while (year > 0);
  while (len > 0) buf[n++] = digits[--len];
  char* rest = buf + n;
  rest[0] = ' ';
  rest[1] = static_cast<char>('0' + t.tm_hour / 10);
  rest[2] = static_cast<char>('0' + t.tm_hour % 10);
  rest[3] = time_sep;
  rest[4] = static_cast<char>('0' + t.tm_min / 10);
  rest[5] = static_cast<char>('0' + t.tm_min % 10);
  rest[6] = time_sep;
  rest[7] = static_cast<char>('0' + t.tm_sec / 10);
  rest[8] = static_cast<char>('0' + t.tm_sec % 10);
  return std::string(buf, n + 9);
}

}  // namespace

std::string HexText(const void* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::string FormatTimeText(std::time_t t) {
  struct tm local = {};
  localtime_r(&t, &local);
  return FormatTm(local, ':');
}

std::string FormatNowText() { return FormatTimeText(std::time(nullptr)); }

std::string FormatNowFileText() {
  std::time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return FormatTm(local, '-');
}

void WaitForTheNextSecond() {
  using Clock = std::chrono::system_clock;
  const auto into_second = Clock::now().time_since_epoch() % std::chrono::seconds(1);
  // A little past the boundary: the seconds clock (time(), file times) may
  // lag the fine one by a tick.
  std::this_thread::sleep_for(std::chrono::seconds(1) - into_second + std::chrono::milliseconds(15));
}

std::string FormatSizeText(int64_t bytes) {
  double b = static_cast<double>(bytes);
  char buf[64];
  if (b >= 1073741824.0) {
    std::snprintf(buf, sizeof(buf), "%.2f GB", b / 1073741824.0);
  } else if (b >= 1048576.0) {
    std::snprintf(buf, sizeof(buf), "%.2f MB", b / 1048576.0);
  } else if (b >= 1024.0) {
    std::snprintf(buf, sizeof(buf), "%.2f KB", b / 1024.0);
  } else {
    std::snprintf(buf, sizeof(buf), "%.2f B", b);
  }
  return buf;
}

std::string FormatDurationText(int64_t seconds) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld",
                static_cast<long long>((seconds / 3600) % 24),
                static_cast<long long>((seconds / 60) % 60), static_cast<long long>(seconds % 60));
  return buf;
}

}  // namespace nimbal

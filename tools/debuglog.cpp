// nimbal-debuglog: prints the engine's trace lines as they happen.
//
// Opens the debug-log channel of this user and prints every record as
// "pid: line". Runs until interrupted; the channel is removed on exit, so
// engines stop sending at once.
#include <signal.h>

#include <cstdio>

#include "platform/ipc.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

}  // namespace

int main() {
  struct sigaction stop = {};
  stop.sa_handler = OnStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGHUP, &stop, nullptr);

  nimbal::platform::DebugChannelViewer viewer;
  if (!viewer.Open()) {
    std::perror("nimbal-debuglog: cannot create the debug-log channel");
    return 1;
  }
  std::fprintf(stderr, "nimbal-debuglog: waiting for trace lines (Ctrl+C ends)\n");
  while (g_stop == 0) {
    uint32_t pid = 0;
    std::string line;
    if (!viewer.Receive(200, &pid, &line)) continue;
    std::printf("%u: %s", pid, line.c_str());
    if (line.empty() || line.back() != '\n') std::putchar('\n');
    std::fflush(stdout);
  }
  viewer.Close();
  return 0;
}

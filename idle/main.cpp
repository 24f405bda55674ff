// OvProfBackupIdle: see idle_monitor.h. Takes no arguments, runs once per
// user and never ends by itself.
#include <cstdio>

#include "idle/idle_monitor.h"
#include "idle/x11_input.h"
#include "platform/ipc.h"
#include "platform/paths.h"

int main() {
  nimbal::idle::X11Input input;
  if (!input.Open()) {
    std::fputs("Fatal Error: MFC initialization failed\n", stderr);
    return 1;
  }
  nimbal::platform::NamedMutex instance(nimbal::idle::kMutexName);
  if (!instance.TryLock()) {
    std::fputs("Mutex already exist", stdout);
    std::fflush(stdout);
    return 1;
  }
  nimbal::idle::MonotonicClock clock;
  nimbal::idle::ProfileStateStore store(nimbal::platform::ProgramFolder() + "UserName.ini");
  nimbal::idle::IdleMonitor monitor(input, clock, store, stdout);
  monitor.Run();
}

// NimbalEClient: runs one command, named by the command line, and ends.
//
//   NimbalEClient 12<C:\Work\Exchange>
//
// The outcome travels only through the files the command writes; the exit
// code is 0 whenever start-up succeeded.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "engine/app/dispatch.h"
#include "engine/entry/command_line.h"
#include "engine/entry/run_context.h"

namespace {

constexpr int kFatalExitCode = -1;

[[noreturn]] void EndAtOnce() { _exit(kFatalExitCode); }

void OnFatalSignal(int) { EndAtOnce(); }

// The process-wide last guard: a failure that no handler caught (one raised
// in another thread, a fatal signal) ends the process at once with -1,
// without any message to the user.
bool InstallLastGuard() {
  std::set_terminate(EndAtOnce);
  struct sigaction fatal = {};
  fatal.sa_handler = OnFatalSignal;
  sigemptyset(&fatal.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    if (sigaction(sig, &fatal, nullptr) != 0) return false;
  }
  // A peer that closes its connection must surface as a failed write, not
  // end the process.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

bool StartRunTime() {
  if (!InstallLastGuard()) return false;
  // Every command reads the account's password and key: from the start, the
  // process leaves no core file and no other process of the user may read
  // its memory or its /proc files.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  // The engine finds all its files from its own folder.
  return std::getenv("NIMBAL_PROGRAM_DIR") != nullptr || access("/proc/self/exe", F_OK) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!StartRunTime()) {
    std::fputs("Fatal Error: MFC initialization failed\n", stderr);
    return 1;
  }
  nimbal::EncryptionKeyMode = -1;
  nimbal::DispatchCommandText(nimbal::JoinCommandText(argc, argv));
  return 0;
}

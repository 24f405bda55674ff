/*
 * Decides from polled keyboard and pointer input whether the machine is idle, and stores that
 * state when it changes. Start takes the first state from Probe; RunCycle then measures each poll
 * against the pointer position and activity time kept from earlier ones, so Start has to run
 * first. A write that fails stays marked in write_pending_ until a later cycle succeeds.
 */
#include "idle/idle_monitor.h"

#include <exception>

#include "platform/profile.h"

namespace nimbal::idle {

bool ProfileStateStore::Write(bool idle) {
  return platform::WriteProfileText(path_, kStateSection, kStateKey, idle ? "1" : "0");
}

void IdleMonitor::Start() {
  PointerPosition position;
  if (input_.QueryPointer(&position)) last_position_ = position;
  keys_quiet_ = true;
  idle_ = Probe();
  Store();
  last_activity_ = clock_.NowMs();
}

bool IdleMonitor::Probe() {
  bool idle = true;
  PointerPosition reference;
  bool have_reference = input_.QueryPointer(&reference);
  for (int i = 0; i < kProbeScans; ++i) {
    if (input_.ScanKeys()) idle = false;
    PointerPosition position;
    if (input_.QueryPointer(&position)) {
      if (have_reference && !(position == reference)) idle = false;
      // The reference follows the pointer, so a move away and back is still noticed if a scan
      // falls in between.
      reference = position;
      have_reference = true;
    }
    clock_.SleepMs(kProbeIntervalMs);
  }
  return idle;
}

void IdleMonitor::RunCycle() {
  if (input_.ScanKeys()) keys_quiet_ = false;
  bool activity = false;
  PointerPosition position;
  if (input_.QueryPointer(&position) && !(position == last_position_)) {
    last_position_ = position;
    activity = true;
  } else if (!keys_quiet_) {
    activity = true;
  }
  // The unsigned difference survives the wrap of the clock: from 0xFFFFF000 to 0x00000100 it is
  // 0x1100, or 4352 ms.
  uint32_t now = clock_.NowMs();
  try {
    if (activity) {
      keys_quiet_ = true;
      last_activity_ = now;
      if (idle_) {
        // Changed before Store, so a failing write cannot undo the transition.
        idle_ = false;
        Store();
        Print("Idle state false\n");
        return;
      }
    } else if (static_cast<uint32_t>(now - last_activity_) > kIdleAfterMs && !idle_) {
      idle_ = true;
      Store();
      Print("Idle state true\n");
      return;
    }
    if (write_pending_) Store();
  } catch (const std::exception&) {
    Print("Exceoption occured\n");
  }
}

void IdleMonitor::Run() {
  Start();
  for (;;) {
    RunCycle();
    clock_.SleepMs(kCycleMs);
  }
}

void IdleMonitor::Store() {
  write_pending_ = true;  // stays set when the write throws
  write_pending_ = !store_.Write(idle_);
  // Reports only the first failure of a run; a successful write arms the message again.
  if (write_pending_ && !write_failure_reported_) {
    std::fputs("The idle state could not be written to UserName.ini; trying again\n", stderr);
    write_failure_reported_ = true;
  } else if (!write_pending_) {
    write_failure_reported_ = false;
  }
}

void IdleMonitor::Print(const char* line) {
  std::fputs(line, out_);
  std::fflush(out_);
}

}  // namespace nimbal::idle

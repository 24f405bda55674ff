// OvProfBackupIdle: records in UserName.ini whether anybody uses the machine.
//
// The monitor watches the keyboard and the pointer of the user's X display and
// keeps the value "BackupIdleState" in section "Registry" of the program
// folder's UserName.ini: "1" once nothing was touched for more than a minute,
// "0" as soon as something is. The engine reads that value before each file
// and block of a backup that may only run while the machine is idle. The
// value is written at start-up and then only when the state changes; each
// change is also printed as one line on standard output.
//
// The monitor's logic is here, apart from where its input, time and store
// come from, so that it can be driven step by step.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace nimbal::idle {

inline constexpr char kMutexName[] = "ZuvEverNIMBAL";
inline constexpr char kStateSection[] = "Registry";
inline constexpr char kStateKey[] = "BackupIdleState";
// More than this long without input makes the machine idle.
inline constexpr uint32_t kIdleAfterMs = 60000;
inline constexpr int kCycleMs = 2000;
// The start-up probe: this many scans this far apart.
inline constexpr int kProbeScans = 20;
inline constexpr int kProbeIntervalMs = 100;

struct PointerPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PointerPosition&) const = default;
};

// Where the keyboard and pointer state come from.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // True when a key went down since the previous scan: a key held across
  // scans counts once, one pressed and released between scans not at all.
  [[nodiscard]] virtual bool ScanKeys() = 0;
  // The pointer position; false when it cannot be read.
  [[nodiscard]] virtual bool QueryPointer(PointerPosition* position) = 0;
};

// Time in milliseconds, modulo 2^32, from a clock that never goes back.
class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual uint32_t NowMs() = 0;
  virtual void SleepMs(int ms) = 0;
};

// Where the state goes.
class StateStore {
 public:
  virtual ~StateStore() = default;
  // Writes "1" or "0"; false when it could not be written.
  [[nodiscard]] virtual bool Write(bool idle) = 0;
};

// UserName.ini of a program folder, through the locked atomic settings writer
// that the engine uses too (it writes other keys of the same file).
class ProfileStateStore : public StateStore {
 public:
  explicit ProfileStateStore(std::string settings_path) : path_(std::move(settings_path)) {}
  bool Write(bool idle) override;

 private:
  std::string path_;
};

class IdleMonitor {
 public:
  // `out` receives the console lines and is flushed after each one (the
  // monitor's output is usually read through a pipe).
  IdleMonitor(InputSource& input, Clock& clock, StateStore& store, std::FILE* out)
      : input_(input), clock_(clock), store_(store), out_(out) {}

  // Start-up: takes the pointer position, runs the probe of about two seconds
  // and writes its result (no console line for it).
  void Start();
  // One polling cycle without its sleep.
  void RunCycle();
  // Start, then poll every two seconds for ever.
  [[noreturn]] void Run();

  [[nodiscard]] bool idle() const { return idle_; }

 private:
  bool Probe();
  // Writes the state; a write that failed is tried again at the next cycle,
  // so the stored value never stays behind the state for long.
  void Store();
  void Print(const char* line);

  InputSource& input_;
  Clock& clock_;
  StateStore& store_;
  std::FILE* out_;

  bool idle_ = false;
  bool write_pending_ = false;
  bool write_failure_reported_ = false;
  uint32_t last_activity_ = 0;
  PointerPosition last_position_;
  bool keys_quiet_ = true;
};

}  // namespace nimbal::idle

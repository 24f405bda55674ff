// The keyboard and pointer of an X display as the idle monitor's input.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "idle/idle_monitor.h"

typedef struct _XDisplay Display;

namespace nimbal::idle {

// The state of every key of an X keyboard, one bit per key code.
using Keymap = std::array<uint8_t, 32>;

// True when a key is down in `now` that was up in `before`.
[[nodiscard]] bool NewKeyDown(const Keymap& before, const Keymap& now);

class X11Input : public InputSource {
 public:
  X11Input() = default;
  ~X11Input() override;
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  // Connects to the display named by DISPLAY (or `name`); false when it
  // cannot be opened. The keys down at that moment count as already seen.
  [[nodiscard]] bool Open(const char* name = nullptr);

  // Keys of the keyboard and the pointer's buttons alike.
  bool ScanKeys() override;
  bool QueryPointer(PointerPosition* position) override;

 private:
  // The pointer's button bits (Button1Mask ... Button5Mask); 0 when unknown.
  unsigned int PointerButtons();

  Display* display_ = nullptr;
  Keymap previous_{};
  unsigned int previous_buttons_ = 0;
};

// The monotonic clock of the system in milliseconds modulo 2^32; setting the
// wall clock does not move it.
class MonotonicClock : public Clock {
 public:
  uint32_t NowMs() override;
  void SleepMs(int ms) override;
};

}  // namespace nimbal::idle

/*
 * Compares successive snapshots of the X keyboard and pointer buttons to tell whether something
 * was newly pressed, and supplies pointer coordinates and monotonic time. Open takes the first
 * snapshot; each ScanKeys compares a fresh one with the last and then stores it. Open must have
 * succeeded before a scan or a pointer query, as both use display_ unchecked.
 */
#include "idle/x11_input.h"

#include <X11/Xlib.h>
#include <time.h>

#include <cerrno>

namespace nimbal::idle {

bool NewKeyDown(const Keymap& before, const Keymap& now) {
  for (size_t i = 0; i < now.size(); ++i) {
    // Keeps bits set now and clear before: 0x04 then 0x05 leaves 0x01, a press; 0x05 then 0x04
    // leaves 0, a release.
    if ((now[i] & ~before[i]) != 0) return true;
  }
  return false;
}

X11Input::~X11Input() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool X11Input::Open(const char* name) {
  display_ = XOpenDisplay(name);
  if (display_ == nullptr) return false;
  char keys[32];
  XQueryKeymap(display_, keys);
  for (size_t i = 0; i < previous_.size(); ++i) previous_[i] = static_cast<uint8_t>(keys[i]);
  previous_buttons_ = PointerButtons();
  return true;
}

unsigned int X11Input::PointerButtons() {
  Window root_return;
  Window child_return;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display_, DefaultRootWindow(display_), &root_return, &child_return, &root_x,
                     &root_y, &win_x, &win_y, &mask))
    return 0;
  // The mask also carries modifier state such as Shift and Caps Lock, which must not pass for a
  // button.
  return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

bool X11Input::ScanKeys() {
  char keys[32];
  XQueryKeymap(display_, keys);
  Keymap now;
  for (size_t i = 0; i < now.size(); ++i) now[i] = static_cast<uint8_t>(keys[i]);
  bool pressed = NewKeyDown(previous_, now);
  previous_ = now;
  // A mouse button is a key too: one that went down since the last scan
  // counts, one held across scans once.
  unsigned int buttons = PointerButtons();
  if ((buttons & ~previous_buttons_) != 0) pressed = true;
  previous_buttons_ = buttons;
  return pressed;
}

bool X11Input::QueryPointer(PointerPosition* position) {
  Window root_return;
  Window child_return;
  int root_x = 0;
  int root_y = 0;
  int win_x = 0;
  int win_y = 0;
  unsigned int mask = 0;
  // False when the pointer is on another screen of the display.
  if (!XQueryPointer(display_, DefaultRootWindow(display_), &root_return, &child_return, &root_x,
                     &root_y, &win_x, &win_y, &mask))
    return false;
  position->x = root_x;
  position->y = root_y;
  return true;
}

uint32_t MonotonicClock::NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // The cast keeps the low 32 bits, so the value wraps to 0 about every 49.7 days.
  return static_cast<uint32_t>(ms);
}

void MonotonicClock::SleepMs(int ms) {
  struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep leaves the remaining time in left, so the next pass sleeps only the
  // rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace nimbal::idle

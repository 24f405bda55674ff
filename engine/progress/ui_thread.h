// The one user-interface thread of the process.
//
// It owns the QApplication and every widget; no Qt call is made from any
// other thread. It is started by the first window that needs it, so a
// command without windows never starts the toolkit. When the last window is
// closed its event loop ends and the QApplication is destroyed; the thread
// itself then waits, holding nothing, for the next window: the toolkit
// takes the first thread that starts it for its main thread for the rest of
// the process, so a later QApplication must be made on this same thread.
//
// A display that goes away while a window is open would make the toolkit
// end the whole process, and the job with it. The thread that learns of it
// is held for good instead (the toolkit's state is lost with the display);
// the job goes on with its models alone and no window is shown again.
//
// Part of the window module (window_module.h): its trace lines go to the
// sink the engine gave the module.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace nimbal {

// Formats like printf and hands the message to the engine's trace (through
// the sink given to the module; dropped until one is given).
void WindowTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

class UiThread {
 public:
  // The process's thread (created on first use, never destroyed: a process
  // that ends with a window open simply ends).
  static UiThread& Get();

  // Takes a use of the thread, starting it when no use is held. False, and
  // no use taken, when no display can be used or the toolkit cannot show
  // windows on it; the caller then runs without a window.
  [[nodiscard]] bool Acquire();
  // Gives a use back. The last one ends the event loop and returns once the
  // QApplication is gone.
  void Release();
  // Runs task on the thread and waits until it has run. Only while a use is
  // held; never from the thread itself. Once the display is lost the task is
  // dropped and this returns at once.
  void RunAndWait(std::function<void()> task);
  // True once the display went away under a window.
  [[nodiscard]] bool DisplayLost();

  // Called on the thread that hears from the toolkit that the display is
  // gone: tells every waiter and never returns.
  [[noreturn]] void HoldAfterDisplayLoss();

 private:
  UiThread() = default;
  void Loop();
  void RunSession(int display_kind, std::promise<bool>& started);
  void RunPending();

  std::mutex use_mu_;  // Acquire and Release, one at a time
  int uses_ = 0;
  bool thread_started_ = false;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::deque<std::function<void()>> tasks_;
  uint64_t posted_ = 0;     // tasks posted so far
  uint64_t completed_ = 0;  // of them, run to their end
  bool display_lost_ = false;
  // A QApplication is asked for (with the display kind and the promise that
  // answers whether it came up), runs, or is to end.
  bool start_requested_ = false;
  int start_kind_ = 0;
  std::promise<bool> start_answer_;
  bool session_running_ = false;
  bool quit_ = false;
};

}  // namespace nimbal

// The one user-interface thread of the process.
//
// It owns the QApplication and every widget; no Qt call is made from any
// other thread. It is started by the first window that needs it, so a
// command without windows never starts the toolkit. When the last window is
// closed its event loop ends and the QApplication is destroyed; the thread
// itself then waits, holding nothing, for the next window: the toolkit
// takes the first thread that starts it for its main thread for the rest of
// the process, so a later QApplication must be made on this same thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace nimbal {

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
  // held; never from the thread itself.
  void RunAndWait(std::function<void()> task);

 private:
  UiThread() = default;
  void Loop();
  void RunSession(int display_kind, std::promise<bool>& started);
  void RunPending();
  void Post(std::packaged_task<void()> task);

  std::mutex use_mu_;  // Acquire and Release, one at a time
  int uses_ = 0;
  bool thread_started_ = false;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::deque<std::packaged_task<void()>> tasks_;
  // A QApplication is asked for (with the display kind and the promise that
  // answers whether it came up), runs, or is to end.
  bool start_requested_ = false;
  int start_kind_ = 0;
  std::promise<bool> start_answer_;
  bool session_running_ = false;
  bool quit_ = false;
};

}  // namespace nimbal

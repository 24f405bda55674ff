// A job display for tests: counts what the engine reports and answers its
// questions (cancel, pause, slider, estimate, job figures) as the test sets
// them, optionally changing its answers as the transfer goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/transfer/transfer_progress.h"

namespace nimbal::testing {

class ScriptedProgress : public QuietProgress {
 public:
  // Answers the tests control.
  bool cancel = false;
  // Cancel once this many bytes were reported (negative: never).
  int64_t cancel_after_bytes = -1;
  int32_t paused_polls = 0;  // IsPaused answers true this many times
  int32_t slider = 100;
  bool slider_moved = false;  // reported once, then cleared
  int64_t remaining_ms = 0;
  int64_t job_total = 0;
  int64_t job_done = 0;

  // What the engine did.
  int64_t reported = 0;
  std::vector<int64_t> updates;
  std::vector<std::string> status_texts;
  int closed = 0;
  int cancel_questions = 0;
  int pause_questions = 0;
  // Called at each progress report, with the bytes reported so far.
  std::function<void(int64_t)> on_update;

  int32_t UpdateProgress(int64_t bytes) override {
    reported += bytes;
    updates.push_back(bytes);
    if (on_update) on_update(reported);
    return 1;
  }
  void SetStatusText(const std::string& text) override { status_texts.push_back(text); }
  bool GetBandwidth(int32_t* percent) override {
    *percent = slider;
    const bool moved = slider_moved;
    slider_moved = false;
    return moved;
  }
  bool IsPaused() override {
    ++pause_questions;
    if (paused_polls > 0) {
      --paused_polls;
      return true;
    }
    return false;
  }
  bool IsCancelRequested() override {
    ++cancel_questions;
    return cancel || (cancel_after_bytes >= 0 && reported >= cancel_after_bytes);
  }
  [[nodiscard]] int64_t JobDone() const override { return job_done; }
  [[nodiscard]] int64_t JobTotal() const override { return job_total; }
  [[nodiscard]] int64_t GetRemaining() const override { return remaining_ms; }
  void CloseWindow() override { ++closed; }
};

}  // namespace nimbal::testing

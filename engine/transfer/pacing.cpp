// Pacing and cancellation of the transfers: the cancel check, the idle wait
// of scheduled runs and the bandwidth pause after each block.
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "engine/entry/run_context.h"
#include "engine/logging/trace.h"
#include "engine/transfer/transfer_engine.h"
#include "platform/files.h"

namespace nimbal {
namespace {

// Decides when a transfer has to stop, wait or slow down. CheckCancel combines the user's request
// with a stop request read from the scheduler's status file and remembers the latter in
// scheduler_stop_. ReadSlider takes the bandwidth setting, and ApplyBandwidth turns it into
// pause_count_, the milliseconds that WaitBandwidthPause spends per block. WaitWhileNotIdle holds
// a run until the system is idle, checking for a cancel between waits.
constexpr int32_t kSchedulerGraceMs = 1000;
constexpr int32_t kIdleRecheckMs = 20000;
constexpr int32_t kPausePollsPerCheck = 1000;
constexpr char kSchedulerStopRequest[] = "5";

// A negative value becomes 1, while 0 passes through and makes ApplyBandwidth leave the current
// pause as it is.
int32_t ClampPercent(int32_t percent) {
  if (percent > 100) return 100;
  if (percent < 0) return 1;
  return percent;
}

}  // namespace

void CTransferEngine::Sleep(int32_t milliseconds) {
  if (sleep_) {
    sleep_(milliseconds);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

void CTransferEngine::SetBandwidthPercent(int32_t percent) {
  bandwidth_percent_ = ClampPercent(percent);
}

// Returns 1 to stop and 0 to go on. account_folder must end with a separator, since the file name
// is appended directly.
int32_t CTransferEngine::CheckCancel(const std::string& account_folder, TransferProgress* progress,
                                     int32_t scheduled) {
  if (progress != nullptr && progress->IsCancelRequested()) {
    Trace("Canceled by user...");
    return 1;
  }
  if (scheduler_stop_) return 1;
  if (scheduled != 1) return 0;
  const std::string status_path = account_folder + "schedulerStatus.txt";
  std::optional<std::vector<std::string>> lines = platform::ReadTextLines(status_path, nullptr, 4096);
  if (!lines || lines->empty() || (*lines)[0] != kSchedulerStopRequest) return 0;
  // Remembered because the answer below overwrites the request in the file; later calls return 1
  // without reading it again.
  scheduler_stop_ = true;
  Sleep(kSchedulerGraceMs);
  // The scheduler reads "3" as the answer that the job is stopping; the rest
  // of the file stays as it is.
  platform::File f = platform::File::Open(status_path, platform::Access::kWrite,
                                          platform::Share::kReadWrite,
                                          platform::Disposition::kOpenExisting);
  if (f.is_open()) (void)f.WriteAt(0, "3", 1);
  return 1;
}

// Spreads the extra time of a slower rate over the blocks left. With 60000 ms remaining at 50
// percent, full speed needs 30000 ms and 25 percent needs 120000 ms; the extra 90000 ms over 900
// blocks gives a pause of 100 ms.
void CTransferEngine::ApplyBandwidth(TransferProgress* progress) {
  if (bandwidth_percent_ == 100) {
    previous_percent_ = 100;
    pause_count_ = 0;
    Trace("nBandwidthBlockCountApply = %d", 0);
    return;
  }
  if (bandwidth_percent_ <= 0) return;
  // In 64 bits: the estimate times 100 would wrap 32 bits once about 12
  // hours remain.
  int64_t remaining_ms = progress != nullptr ? progress->GetRemaining() : 0;
  if (remaining_ms < 0) remaining_ms = 0;
  const int64_t at_full_speed = remaining_ms * previous_percent_ / 100;
  const int64_t at_chosen = at_full_speed * 100 / bandwidth_percent_;
  const int64_t extra = at_chosen - at_full_speed;
  int64_t blocks_left = 0;
  if (progress != nullptr) {
    blocks_left = (progress->JobTotal() - progress->JobDone()) / kTransferBlockSize;
  }
  // With no blocks left or no progress object the pause is 0, which also avoids a division by
  // zero.
  double pause = blocks_left > 0 ? static_cast<double>(extra) / static_cast<double>(blocks_left) : 0;
  if (pause > std::numeric_limits<int32_t>::max()) pause = std::numeric_limits<int32_t>::max();
  pause_count_ = pause > 0 ? static_cast<int32_t>(pause) : 0;
  previous_percent_ = bandwidth_percent_;
  Trace("nBandwidthBlockCountApply = %d", pause_count_);
}

void CTransferEngine::ReadSlider(TransferProgress* progress) {
  if (progress == nullptr) return;
  int32_t percent = bandwidth_percent_;
  const bool moved = progress->GetBandwidth(&percent);
  // The clamped value is stored even when the slider has not moved, but the pause is recomputed
  // only on a move.
  bandwidth_percent_ = ClampPercent(percent);
  if (moved) ApplyBandwidth(progress);
}

void CTransferEngine::WaitBandwidthPause(TransferProgress* progress) {
  int32_t slept = 0;
  int32_t polls = 0;
  while (true) {
    // The slider and the cancel flag are first polled after 1000 sleeps, so a pause of up to 1000
    // steps runs to its end without a poll.
    if (++polls > kPausePollsPerCheck) {
      polls = 0;
      if (progress != nullptr) {
        int32_t percent = bandwidth_percent_;
        if (progress->GetBandwidth(&percent)) {
          bandwidth_percent_ = ClampPercent(percent);
          ApplyBandwidth(progress);
          return;
        }
        // A cancel ends the pause; the check before the next block acts on it.
        if (progress->IsCancelRequested()) return;
      }
    }
    Sleep(1);
    if (++slept >= pause_count_) return;
  }
}

int32_t CTransferEngine::WaitWhileNotIdle(const std::string& account_folder,
                                          TransferProgress* progress, bool trace) {
  while (!IsIdleOk(account_folder)) {
    // Passes 1 for scheduled, so the status file is read before each 20 second wait.
    if (CheckCancel(account_folder, progress, 1) == 1) return kTransferCancelled;
    Sleep(kIdleRecheckMs);
    if (trace) Trace("System is not idle, so state backup is paused");
  }
  return kTransferOk;
}

}  // namespace nimbal

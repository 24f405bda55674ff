/*
 * Keeps the byte counts of a transfer job that has no display, and derives the rate, time left and
 * summary from them. StartJob comes first, as it sets the total that caps the job counter and the
 * start time behind the rate. StartFile then sets the limit that UpdateProgress checks, and
 * FinishFile settles the file's remainder.
 */
#include "engine/transfer/transfer_progress.h"

#include <chrono>
#include <cstdio>

#include "platform/files.h"

namespace nimbal {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool CancelFileExists(const std::string& exchange_folder) {
  if (exchange_folder.empty()) return false;
  return platform::FileExists(exchange_folder + "\\cancel.txt");
}

// Whole seconds, rounded down: 3725999 ms gives s = 3725 and the text 01:02:05.
std::string FormatProgressTime(int64_t milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  const int64_t s = milliseconds / 1000;
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>((s / 60) % 60), static_cast<long long>(s % 60));
  return text;
}

void QuietProgress::StartJob(int64_t total_size) {
  job_total_ = total_size < 0 ? 0 : total_size;
  job_done_ = 0;
  file_done_ = 0;
  file_size_ = 0;
  start_ms_ = NowMs();
}

void QuietProgress::StartFile(int64_t file_size) {
  file_size_ = file_size < 0 ? 0 : file_size;
  file_done_ = 0;
}

int32_t QuietProgress::UpdateProgress(int64_t bytes) {
  if (bytes < 0) return -1;
  if (file_done_ + bytes > file_size_) {
    file_done_ = file_size_;
    return -1;
  }
  file_done_ += bytes;
  job_done_ += bytes;
  if (job_done_ > job_total_) job_done_ = job_total_;
  return 1;
}

// A file of 100 bytes with 60 reported adds the other 40 here; one with nothing reported adds its
// whole size.
void QuietProgress::FinishFile(int64_t file_size) {
  const int64_t rest = file_size - file_done_;
  if (rest > 0) job_done_ += rest;
  if (job_done_ > job_total_) job_done_ = job_total_;
  file_done_ = 0;
}

void QuietProgress::UndoBytes(int64_t bytes) {
  if (bytes <= 0) return;
  job_done_ = bytes > job_done_ ? 0 : job_done_ - bytes;
}

bool QuietProgress::GetBandwidth(int32_t* percent) {
  *percent = bandwidth_;
  return false;
}

// A zero start_ms_ means StartJob has not run, so no time has passed.
int64_t QuietProgress::ElapsedMs() const { return start_ms_ == 0 ? 0 : NowMs() - start_ms_; }

double QuietProgress::GetRate() const {
  const int64_t elapsed = ElapsedMs();
  return elapsed < 1 ? 0.0 : static_cast<double>(job_done_) / static_cast<double>(elapsed);
}

// With 250 of 1000 bytes done in 500 ms the rate is 0.5, so the remaining 750 bytes give 1500 ms.
int64_t QuietProgress::GetRemaining() const {
  if (job_done_ <= 0 || job_total_ <= job_done_) return 0;
  const double rate = GetRate();
  if (rate <= 0.0) return 0;
  return static_cast<int64_t>(static_cast<double>(job_total_ - job_done_) / rate);
}

void QuietProgress::GetSummary(int64_t* done, int64_t* total, int32_t* percent,
                               std::string* time_left) {
  *done = job_done_;
  *total = job_total_;
  *percent = job_total_ <= 0 ? 100 : static_cast<int32_t>(job_done_ * 100 / job_total_);
  *time_left = FormatProgressTime(GetRemaining());
}

}  // namespace nimbal

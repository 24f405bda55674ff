// What a running backup or restore reports to, and asks of, the user's
// progress display.
//
// The transfer engine, the backup driver and the restore driver talk to the
// display only through these two interfaces, so that none of them depends on
// a toolkit: the progress folder implements them with a model (and, where a
// display exists, a window that shows the model); tests implement them with
// plain objects. A run without any display passes a QuietProgress.
//
// Threads: every method is called from the command's thread. An
// implementation whose state is also changed elsewhere (a window's thread
// setting the pause flag or the bandwidth) makes those reads safe itself.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace nimbal {

// The job's progress display of a backup or a restore.
class TransferProgress {
 public:
  enum Mode : int32_t { kBackup = 0, kRestore = 1 };

  virtual ~TransferProgress() = default;

  // Where the caller's cancel.txt is looked for.
  virtual void SetExchangeFolder(const std::string& folder) = 0;
  virtual void SetMode(Mode mode) = 0;
  // Starts the job: file and job counters to 0, the clock restarted.
  virtual void StartJob(int64_t total_size) = 0;
  // Starts one file: its counter to 0, its size shown.
  virtual void StartFile(int64_t file_size) = 0;
  // The file being transferred; also its second form (below) until that
  // is given.
  virtual void SetFilePath(const std::string& path) = 0;
  // The file's second form for the caller's progress file: where a restore
  // writes the file it receives (a backup leaves it as the path).
  virtual void SetSecondFilePath(const std::string& path) = 0;
  virtual void SetBackupType(bool full) = 0;
  // Bytes of the current file done since the last report. 1, or -1 when
  // the count is negative or would pass the file's size (then the file's
  // counter stops at its size and nothing else changes).
  virtual int32_t UpdateProgress(int64_t bytes) = 0;
  // Credits to the job the bytes of the file not reported block by block,
  // then clears the file's counter.
  virtual void FinishFile(int64_t file_size) = 0;
  // Takes bytes off the job's counter (a file given up after some of it
  // was reported).
  virtual void UndoBytes(int64_t bytes) = 0;
  virtual void SetStatusText(const std::string& text) = 0;

  // The bandwidth percent shown and remembered.
  virtual void SetBandwidth(int32_t percent) = 0;
  // The remembered percent; true once after the user changed it.
  virtual bool GetBandwidth(int32_t* percent) = 0;
  // Whether the user paused the job.
  virtual bool IsPaused() = 0;
  // Whether the caller asked the job to stop (cancel.txt exists).
  virtual bool IsCancelRequested() = 0;

  // Bytes of the job done and its size as given to StartJob.
  [[nodiscard]] virtual int64_t JobDone() const = 0;
  [[nodiscard]] virtual int64_t JobTotal() const = 0;
  // Bytes per millisecond since the job started (0 before any time passed).
  [[nodiscard]] virtual double GetRate() const = 0;
  // Estimated milliseconds left for the job (0 when nothing can be said).
  [[nodiscard]] virtual int64_t GetRemaining() const = 0;
  // Job figures for the session log's summary: bytes done, job size, job
  // percent (truncated) and the time left as HH:MM:SS.
  virtual void GetSummary(int64_t* done, int64_t* total, int32_t* percent,
                          std::string* time_left) = 0;

  // Ends the display; later calls change only the counters.
  virtual void CloseWindow() = 0;
};

// The small display a backup shows while it logs in and prepares its lists.
class PreparationProgress {
 public:
  virtual ~PreparationProgress() = default;
  virtual void SetExchangeFolder(const std::string& folder) = 0;
  virtual void SetPrepareProgress(int32_t percent) = 0;
  virtual bool IsCancelRequested() = 0;
  virtual void CloseWindow() = 0;
};

// Whether a cancel request file exists in the exchange folder: cancel.txt,
// looked up without creating it. An empty folder never cancels.
[[nodiscard]] bool CancelFileExists(const std::string& exchange_folder);

// No display: counts bytes so that the summary and the pacing have their
// figures, never pauses, keeps the bandwidth it is given. It honours the
// caller's cancel.txt only when constructed with an exchange folder, so a
// run that has no caller to ask it (a test, a tool) is never cancelled.
class QuietProgress : public TransferProgress, public PreparationProgress {
 public:
  QuietProgress() = default;
  explicit QuietProgress(std::string exchange_folder) : folder_(std::move(exchange_folder)) {}

  void SetExchangeFolder(const std::string& folder) override { folder_ = folder; }
  void SetMode(Mode) override {}
  void StartJob(int64_t total_size) override;
  void StartFile(int64_t file_size) override;
  void SetFilePath(const std::string&) override {}
  void SetSecondFilePath(const std::string&) override {}
  void SetBackupType(bool) override {}
  int32_t UpdateProgress(int64_t bytes) override;
  void FinishFile(int64_t file_size) override;
  void UndoBytes(int64_t bytes) override;
  void SetStatusText(const std::string&) override {}
  void SetBandwidth(int32_t percent) override { bandwidth_ = percent; }
  bool GetBandwidth(int32_t* percent) override;
  bool IsPaused() override { return false; }
  bool IsCancelRequested() override { return CancelFileExists(folder_); }
  [[nodiscard]] int64_t JobDone() const override { return job_done_; }
  [[nodiscard]] int64_t JobTotal() const override { return job_total_; }
  [[nodiscard]] double GetRate() const override;
  [[nodiscard]] int64_t GetRemaining() const override;
  void GetSummary(int64_t* done, int64_t* total, int32_t* percent,
                  std::string* time_left) override;
  void CloseWindow() override {}
  void SetPrepareProgress(int32_t) override {}

 private:
  [[nodiscard]] int64_t ElapsedMs() const;

  std::string folder_;
  int32_t bandwidth_ = 100;
  int64_t file_size_ = 0;
  int64_t file_done_ = 0;
  int64_t job_total_ = 0;
  int64_t job_done_ = 0;
  int64_t start_ms_ = 0;
};

// HH:MM:SS of a count of milliseconds, hours not limited to two digits.
[[nodiscard]] std::string FormatProgressTime(int64_t milliseconds);

}  // namespace nimbal

#include "engine/progress/progress_windows.h"

#include <filesystem>

#include "engine/progress/job_progress.h"
#include "engine/progress/progress_dialogs.h"
#include "engine/progress/ui_thread.h"
#include "platform/paths.h"

namespace nimbal {
namespace {

// Owns the window of a model; the window lives on the user-interface thread
// and reads the model there, so it is removed before the model goes.
template <typename Dialog, typename Model>
class WindowOf {
 public:
  // Shows a window for the model; false (and nothing shown) without a display.
  bool Open(Model* model) {
    if (!UiThread::Get().Acquire()) return false;
    const std::string folder = ProgressImageFolder();
    UiThread::Get().RunAndWait([this, model, folder] {
      dialog_ = new Dialog(model, QString::fromLocal8Bit(folder.c_str()));
      dialog_->show();
    });
    return true;
  }

  // Runs action on the window's thread with the window, when one is shown,
  // and waits for it.
  template <typename Action>
  void Run(Action action) {
    if (dialog_ == nullptr) return;
    UiThread::Get().RunAndWait([dialog = dialog_, action] { action(dialog); });
  }

  void Close() {
    if (dialog_ == nullptr) return;
    UiThread::Get().RunAndWait([dialog = dialog_] { delete dialog; });
    dialog_ = nullptr;
    UiThread::Get().Release();
  }

 private:
  Dialog* dialog_ = nullptr;
};

class WindowedJobProgress final : public JobProgressModel {
 public:
  explicit WindowedJobProgress(const std::string& folder) : JobProgressModel(folder) {}
  ~WindowedJobProgress() override { window_.Close(); }
  // Opens the window now, or leaves it to the job's start.
  void Open(JobWindowOpens opens) {
    if (opens == JobWindowOpens::kAtStartJob) {
      open_at_start_ = true;
      return;
    }
    opened_ = true;
    (void)window_.Open(this);
  }
  void StartJob(int64_t total_size) override {
    JobProgressModel::StartJob(total_size);
    if (open_at_start_ && !opened_) Open(JobWindowOpens::kNow);
  }
  void CloseWindow() override {
    JobProgressModel::CloseWindow();
    opened_ = true;  // a closed window is not opened again
    window_.Close();
  }

 private:
  bool open_at_start_ = false;
  bool opened_ = false;
  WindowOf<CBackupProgressDlg, JobProgressModel> window_;
};

class WindowedPreparation final : public PreparationModel {
 public:
  explicit WindowedPreparation(const std::string& folder) : PreparationModel(folder) {}
  ~WindowedPreparation() override { window_.Close(); }
  bool Open() { return window_.Open(this); }
  // Each step of the preparation is on the window before the command goes
  // on: the steps come faster than the window looks at its model.
  void SetPrepareProgress(int32_t percent) override {
    PreparationModel::SetPrepareProgress(percent);
    window_.Run([](CPrepareBackupDlg* dialog) { dialog->ShowModel(); });
  }
  void CloseWindow() override {
    PreparationModel::CloseWindow();
    window_.Close();
  }

 private:
  WindowOf<CPrepareBackupDlg, PreparationModel> window_;
};

}  // namespace

std::string ProgressImageFolder() {
  const std::string folder = platform::ProgramFolder() + "images";
  std::string host = platform::ToHostPath(folder).value_or(folder);
  std::error_code ec;
  if (std::filesystem::exists(host, ec)) return host;
  // Installed programs keep their program folder in the user's data folder;
  // the pictures stay installed beside the programs.
  std::string beside = platform::ExecutableFolder() + "/images";
  return std::filesystem::exists(beside, ec) ? beside : host;
}

std::unique_ptr<TransferProgress> MakeJobProgress(const std::string& exchange_folder,
                                                  TransferProgress::Mode mode,
                                                  JobWindowOpens opens) {
  auto progress = std::make_unique<WindowedJobProgress>(exchange_folder);
  // Texts first, so that the window opens with them.
  progress->SetMode(mode);
  progress->Open(opens);
  return progress;
}

std::unique_ptr<PreparationProgress> MakePreparationProgress(const std::string& exchange_folder) {
  auto progress = std::make_unique<WindowedPreparation>(exchange_folder);
  (void)progress->Open();
  return progress;
}

}  // namespace nimbal

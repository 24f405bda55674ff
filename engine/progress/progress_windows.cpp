#include "engine/progress/progress_windows.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "engine/logging/trace.h"
#include "engine/progress/job_progress.h"
#include "engine/progress/window_module.h"
#include "platform/paths.h"

namespace nimbal {
namespace {

void TraceFromWindows(const char* message) { Trace("%s", message); }

bool Named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

const ProgressWindowModule* LoadModule() {
  std::string path;
  std::error_code ec;
  const std::string beside = platform::ExecutableFolder();
  const std::string folders[] = {beside, beside + "/" NIMBAL_WINDOW_MODULE_DIR};
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/" + kProgressWindowFile;
    if (std::filesystem::exists(candidate, ec)) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) {
    Trace("The window module %s is not installed: the progress is not shown in a window",
          kProgressWindowFile);
    return nullptr;
  }
  // Every symbol bound now: a module that does not fit fails here, not in
  // the middle of a job. Never closed: its windows may outlive any caller.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* error = dlerror();
    Trace("The window module %s could not be loaded (%s): the progress is not shown in a window",
          path.c_str(), error != nullptr ? error : "no reason given");
    return nullptr;
  }
  auto entry = reinterpret_cast<ProgressWindowEntry>(dlsym(library, kProgressWindowEntry));
  const ProgressWindowModule* module =
      entry != nullptr ? entry(kProgressWindowInterface, TraceFromWindows) : nullptr;
  if (module == nullptr) {
    Trace("The window module %s is of another build: the progress is not shown in a window",
          path.c_str());
  }
  return module;
}

// The module, loaded by the first window of the process; null when it
// cannot be (said once in the trace).
const ProgressWindowModule* WindowModule() {
  static const ProgressWindowModule* const module = LoadModule();
  return module;
}

// The window module is loaded only when a display is named at all; whether
// it can be used is the module's to find out.
template <typename Model>
std::unique_ptr<ProgressWindow> OpenWindow(Model* model) {
  if (!Named("DISPLAY") && !Named("WAYLAND_DISPLAY")) {
    Trace("No display: the progress is not shown in a window");
    return nullptr;
  }
  const ProgressWindowModule* module = WindowModule();
  if (module == nullptr) return nullptr;
  if constexpr (std::is_base_of_v<JobWindowModel, Model>) {
    return module->open_job(model, ProgressImageFolder());
  } else {
    return module->open_preparation(model, ProgressImageFolder());
  }
}

class WindowedJobProgress final : public JobProgressModel {
 public:
  explicit WindowedJobProgress(const std::string& folder) : JobProgressModel(folder) {}
  ~WindowedJobProgress() override { window_.reset(); }
  // Opens the window now, or leaves it to the job's start.
  void Open(JobWindowOpens opens) {
    if (opens == JobWindowOpens::kAtStartJob) {
      open_at_start_ = true;
      return;
    }
    opened_ = true;
    window_ = OpenWindow(this);
  }
  void StartJob(int64_t total_size) override {
    JobProgressModel::StartJob(total_size);
    if (open_at_start_ && !opened_) Open(JobWindowOpens::kNow);
  }
  void CloseWindow() override {
    JobProgressModel::CloseWindow();
    opened_ = true;  // a closed window is not opened again
    window_.reset();
  }

 private:
  bool open_at_start_ = false;
  bool opened_ = false;
  std::unique_ptr<ProgressWindow> window_;
};

class WindowedPreparation final : public PreparationModel {
 public:
  explicit WindowedPreparation(const std::string& folder) : PreparationModel(folder) {}
  ~WindowedPreparation() override { window_.reset(); }
  void Open() { window_ = OpenWindow(this); }
  // Each step of the preparation is on the window before the command goes
  // on: the steps come faster than the window looks at its model.
  void SetPrepareProgress(int32_t percent) override {
    PreparationModel::SetPrepareProgress(percent);
    if (window_ != nullptr) window_->ShowModel();
  }
  void CloseWindow() override {
    PreparationModel::CloseWindow();
    window_.reset();
  }

 private:
  std::unique_ptr<ProgressWindow> window_;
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
  progress->Open();
  return progress;
}

}  // namespace nimbal

// The window module's entry: the windows of window_module.h, each owned by
// an object the engine holds, shown and removed on the user-interface thread.
#include "engine/progress/window_module.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <type_traits>

#include "engine/progress/progress_dialogs.h"
#include "engine/progress/ui_thread.h"

namespace nimbal {
namespace {

std::atomic<WindowTraceSink> trace_sink{nullptr};

// Owns the window of a model; the window lives on the user-interface thread
// and reads the model there, so it is removed before the model goes.
template <typename Dialog, typename Model>
class ShownWindow final : public ProgressWindow {
 public:
  // A use of the thread is held from here until the window is gone.
  ShownWindow(Model* model, const std::string& image_folder) {
    UiThread::Get().RunAndWait([this, model, image_folder] {
      dialog_ = new Dialog(model, QString::fromLocal8Bit(image_folder.c_str()));
      dialog_->show();
    });
  }
  ~ShownWindow() override {
    UiThread::Get().RunAndWait([dialog = dialog_] { delete dialog; });
    UiThread::Get().Release();
  }
  ShownWindow(const ShownWindow&) = delete;
  ShownWindow& operator=(const ShownWindow&) = delete;

  void ShowModel() override {
    if constexpr (requires(Dialog* d) { d->ShowModel(); }) {
      UiThread::Get().RunAndWait([dialog = dialog_] { dialog->ShowModel(); });
    }
  }

 private:
  // Null only when the display went away before the window was made.
  Dialog* dialog_ = nullptr;
};

template <typename Dialog, typename Model>
std::unique_ptr<ProgressWindow> Open(Model* model, const std::string& image_folder) {
  if (!UiThread::Get().Acquire()) return nullptr;
  return std::make_unique<ShownWindow<Dialog, Model>>(model, image_folder);
}

std::unique_ptr<ProgressWindow> OpenJob(JobWindowModel* model, const std::string& image_folder) {
  return Open<CBackupProgressDlg>(model, image_folder);
}

std::unique_ptr<ProgressWindow> OpenPreparation(PreparationWindowModel* model,
                                                const std::string& image_folder) {
  return Open<CPrepareBackupDlg>(model, image_folder);
}

constexpr ProgressWindowModule kModule = {OpenJob, OpenPreparation};

}  // namespace

void WindowTrace(const char* format, ...) {
  const WindowTraceSink sink = trace_sink.load();
  if (sink == nullptr) return;
  char message[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  sink(message);
}

}  // namespace nimbal

extern "C" __attribute__((visibility("default"))) const nimbal::ProgressWindowModule*
nimbal_progress_windows(int interface_version, nimbal::WindowTraceSink sink) {
  if (interface_version != nimbal::kProgressWindowInterface) return nullptr;
  nimbal::trace_sink.store(sink);
  return &nimbal::kModule;
}

static_assert(std::is_same_v<decltype(&nimbal_progress_windows), nimbal::ProgressWindowEntry>);

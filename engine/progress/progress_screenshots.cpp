// Shows the job window of a backup and the prepare-backup window with
// sample figures and saves a picture of each, for the README.
//
//   progress_screenshots OUTPUT_FOLDER      (needs a display, e.g. Xvfb)
#include <QApplication>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "engine/progress/job_progress.h"
#include "engine/progress/progress_windows.h"
#include "engine/progress/ui_thread.h"

namespace {

// Saves the window with the given object name once its view has caught up
// with the model (it redraws on a timer).
bool Save(const char* window, const std::string& path) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bool saved = false;
  nimbal::UiThread::Get().RunAndWait([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == window) saved = w->grab().save(QString::fromStdString(path));
    }
  });
  if (!saved) std::fprintf(stderr, "could not save %s\n", path.c_str());
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  // No exchange folder: nothing is written but the pictures.
  auto prepare = nimbal::MakePreparationProgress("");
  prepare->SetPrepareProgress(40);
  if (!Save("prepareProgress", folder + "/prepare-window.png")) return 1;
  prepare->CloseWindow();

  auto job = nimbal::MakeJobProgress("", nimbal::TransferProgress::kBackup);
  job->SetBandwidth(100);
  job->StartJob(20LL << 20);
  job->SetFilePath("C:\\home\\ann\\Documents\\thesis\\chapter-3.odt");
  job->SetBackupType(false);
  job->StartFile(12LL << 20);
  for (int i = 0; i < 9; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)job->UpdateProgress(1LL << 20);
  }
  if (!Save("jobProgress", folder + "/job-window.png")) return 1;
  job->CloseWindow();
  return 0;
}

// The displays of a backup job: the prepare-backup window and the job
// window when a display can be used, the same models without windows
// otherwise. Either way the job counts bytes and honours the caller's
// cancel.txt in the exchange folder.
#include "engine/backup/backup_job.h"
#include "engine/progress/progress_windows.h"

namespace nimbal {

BackupDisplays CreateBackupDisplays(const std::string& exchange_folder) {
  BackupDisplays displays;
  displays.preparation = MakePreparationProgress(exchange_folder);
  // The job window appears when the transfers start, after the prepare
  // window is gone.
  displays.job =
      MakeJobProgress(exchange_folder, TransferProgress::kBackup, JobWindowOpens::kAtStartJob);
  return displays;
}

}  // namespace nimbal

// The displays of a backup job. Without a display of its own the job still
// counts bytes and honours the caller's cancel.txt in the exchange folder.
#include "engine/backup/backup_job.h"

namespace nimbal {

BackupDisplays CreateBackupDisplays(const std::string& exchange_folder) {
  BackupDisplays displays;
  displays.preparation = std::make_unique<QuietProgress>(exchange_folder);
  displays.job = std::make_unique<QuietProgress>(exchange_folder);
  return displays;
}

}  // namespace nimbal

/*
 * Builds a restore's progress display by asking the job progress factory for the restore kind.
 */
#include "engine/restore/restore_progress.h"

#include "engine/progress/progress_windows.h"

namespace nimbal {

std::unique_ptr<TransferProgress> MakeRestoreProgress(const std::string& exchange_folder) {
  return MakeJobProgress(exchange_folder, TransferProgress::kRestore);
}

}  // namespace nimbal

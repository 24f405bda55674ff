#include "engine/restore/restore_progress.h"

namespace nimbal {

std::unique_ptr<TransferProgress> MakeRestoreProgress(const std::string& exchange_folder) {
  return std::make_unique<QuietProgress>(exchange_folder);
}

}  // namespace nimbal

// The progress display a restore reports to.
#pragma once

#include <memory>
#include <string>

#include "engine/transfer/transfer_progress.h"

namespace nimbal {

// The one place a restore makes its display: for now a display-less one
// that honours the caller's cancel.txt in the exchange folder.
[[nodiscard]] std::unique_ptr<TransferProgress> MakeRestoreProgress(
    const std::string& exchange_folder);

}  // namespace nimbal

// The progress display a restore reports to.
#pragma once

#include <memory>
#include <string>

#include "engine/transfer/transfer_progress.h"

namespace nimbal {

// The one place a restore makes its display: the job window when a display
// can be used, the same model without a window otherwise; either honours
// the caller's cancel.txt in the exchange folder.
[[nodiscard]] std::unique_ptr<TransferProgress> MakeRestoreProgress(
    const std::string& exchange_folder);

}  // namespace nimbal

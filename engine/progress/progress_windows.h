// The progress displays of a backup or restore, made for the command that
// runs it: a model, shown in a window when a display can be used, the model
// alone otherwise (a scheduled run, a service, a display that is gone).
//
// Either way the command gets the same object and the same results: the
// window only shows the model and lets the user pause the job or change
// its bandwidth. Closing (CloseWindow, or destroying the object) removes the
// window and waits until it is gone.
#pragma once

#include <memory>
#include <string>

#include "engine/transfer/transfer_progress.h"

namespace nimbal {

// When the job window appears: at once, or when the job starts (StartJob),
// for a command that makes its displays before it knows it will transfer.
enum class JobWindowOpens { kNow, kAtStartJob };

// The job display, with the exchange folder and the mode already given.
[[nodiscard]] std::unique_ptr<TransferProgress> MakeJobProgress(
    const std::string& exchange_folder, TransferProgress::Mode mode,
    JobWindowOpens opens = JobWindowOpens::kNow);

// The prepare-backup display, with the exchange folder already given.
[[nodiscard]] std::unique_ptr<PreparationProgress> MakePreparationProgress(
    const std::string& exchange_folder);

// The folder the windows' pictures are read from: "images" in the program's
// folder, else "images" beside the executable (installed programs).
[[nodiscard]] std::string ProgressImageFolder();

}  // namespace nimbal

// The progress windows are built as a module of their own (a shared library
// beside the programs, see CMakeLists.txt), which the engine loads only when
// a command is about to show its first window: a command that shows none
// (a scheduled run, the listing and selection commands, any run without a
// display) never loads the window toolkit and its libraries.
//
// This header is all that passes between the engine and the module. The
// module reaches its models only through the interfaces of job_progress.h
// and traces only through the sink it is given, so it refers to nothing of
// the program that loads it.
#pragma once

#include <memory>
#include <string>

#include "engine/progress/job_progress.h"

namespace nimbal {

// A window the module shows. Destroying it removes the window and returns
// once it is gone.
class ProgressWindow {
 public:
  virtual ~ProgressWindow() = default;
  // Shows the model as it is now and returns once it is on the window (the
  // window also looks at its model on a timer of its own).
  virtual void ShowModel() = 0;
};

// Where the module's trace lines go: one finished message per call.
using WindowTraceSink = void (*)(const char* message);

struct ProgressWindowModule {
  // Show a window for the model, which must outlive it. Null, and nothing
  // shown, when no display can be used or the toolkit cannot show windows
  // on it (the reason is traced).
  std::unique_ptr<ProgressWindow> (*open_job)(JobWindowModel* model,
                                              const std::string& image_folder);
  std::unique_ptr<ProgressWindow> (*open_preparation)(PreparationWindowModel* model,
                                                      const std::string& image_folder);
};

// Raised whenever what passes between the two changes: a module of another
// build answers null rather than misread the engine's objects.
inline constexpr int kProgressWindowInterface = 1;

// The module's one entry, looked up by this name.
inline constexpr char kProgressWindowEntry[] = "nimbal_progress_windows";
using ProgressWindowEntry = const ProgressWindowModule* (*)(int interface_version,
                                                            WindowTraceSink sink);

// The module's file name, and the folders it is looked for in, beside the
// program first (the build tree), then the folder it is installed into,
// relative to the program's (the compile definition of CMakeLists.txt).
inline constexpr char kProgressWindowFile[] = "libnimbal_progress_windows.so";

}  // namespace nimbal

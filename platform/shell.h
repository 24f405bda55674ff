// Starting other programs the way the shell did: opening an address or a
// folder with the desktop's handler, and starting a program that the caller
// does not wait for.
#pragma once

#include <string>
#include <vector>

namespace nimbal::platform {

struct StartResult {
  int error = 0;        // errno of a failed start (ENOENT: not found), else 0
  bool exited = false;  // the program ended within the watch time
  int exit_code = 0;    // its exit code then (128 + signal when killed)

  // True when the program could not start or reported a failure.
  [[nodiscard]] bool failed() const { return error != 0 || (exited && exit_code != 0); }
};

// Starts argv[0] (searched in PATH when it has no "/") with the given
// arguments, never through a shell, in `working_folder` (a host path; empty:
// the current folder). The program runs as a grandchild that init reaps, so
// no zombie is left behind whether or not the caller outlives it. When
// watch_ms > 0 the call waits up to that long for the program to end and
// reports its exit code; a program still running then is left running.
[[nodiscard]] StartResult StartProgram(const std::vector<std::string>& argv,
                                       const std::string& working_folder, int watch_ms);

// StartProgram without a watch: 0 once the program has been executed, else
// the errno of the failure (ENOENT when it is not found, the chdir or exec
// error).
[[nodiscard]] int StartDetached(const std::vector<std::string>& argv,
                                const std::string& working_folder = std::string());

// Opens an address or a host path with `xdg-open`, watching it for watch_ms
// (xdg-open ends with a failure code when no handler takes the target).
// error is EINVAL for a target that xdg-open could take for an option.
[[nodiscard]] StartResult OpenWithDesktop(const std::string& target, int watch_ms = 0);

}  // namespace nimbal::platform

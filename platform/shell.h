// Starting other programs the way the shell did: opening an address or a
// folder with the desktop's handler, and starting a program that the caller
// does not wait for.
#pragma once

#include <string>
#include <vector>

namespace nimbal::platform {

// Starts argv[0] (searched in PATH when it has no "/") with the given
// arguments, never through a shell, in `working_folder` (a host path; empty:
// the current folder). The program is not waited for: it runs as a grandchild
// that init reaps, so no zombie is left behind whether or not the caller
// outlives it. Returns 0 once the program has been executed, else the errno
// of the failure (ENOENT when it is not found, the chdir or exec error).
[[nodiscard]] int StartDetached(const std::vector<std::string>& argv,
                                const std::string& working_folder = std::string());

// Opens an address or a host path with `xdg-open`. Returns StartDetached's
// result; EINVAL for a target that xdg-open could take for an option.
[[nodiscard]] int OpenWithDesktop(const std::string& target);

}  // namespace nimbal::platform

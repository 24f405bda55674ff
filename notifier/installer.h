// Which installer the notifier offers, and opening its address.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace nimbal::notifier {

inline constexpr char kInstaller64Path[] = "/downloads/Nimbal-Ex64Setup.exe";
inline constexpr char kInstaller32Path[] = "/downloads/NimbalSetup.exe";

// The machine's hardware name as uname reports it ("x86_64", "i686", ...),
// "" when it cannot be read.
[[nodiscard]] std::string MachineName();

// True for the hardware names of 64-bit machines.
[[nodiscard]] bool Is64BitMachine(std::string_view machine);

// The installer path for a machine: the 64-bit installer on a 64-bit machine,
// the 32-bit one otherwise and when the machine is unknown.
[[nodiscard]] const char* InstallerPathFor(std::string_view machine);

// Opens the installer's address on the configured download server with the
// user's browser, without waiting for it. `machine` tells the machine's
// hardware name (MachineName unless a test gives another). False, with the
// reason on standard error, when no address could be opened.
bool OpenInstaller(const std::function<std::string()>& machine = MachineName);

}  // namespace nimbal::notifier

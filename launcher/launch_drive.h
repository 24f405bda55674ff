// NimbalELaunchDrive: opens the backup drive in the file manager, offers the
// drive's plug-in installer when the drive is not registered, and starts the
// engine's background service with root rights.
//
// The caller passes words on the command line ("launchdrive",
// "stratservice"); each is acted on in order, other words are ignored. The
// registration and the installed version are read from the user's registry
// (platform/registry.h), addresses and folders are opened with xdg-open, and
// the service starter runs through pkexec.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbal::launcher {

inline constexpr char kDriveRegistrationKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\NameSpace\\"
    "{41A7CC4B-32CA-45C1-8777-E907F4C6DDC1}";
inline constexpr char kInstallPromptTitle[] = "Nimbal";
inline constexpr char kInstallPromptText[] =
    "You need to install the Nimbal Explorer plugin to launch the Nimbal Explorer. Click OK to "
    "install the plugin.";
inline constexpr char kOldPluginInstallerPath[] = "/downloads/NimbalPluginSetup_160508.exe";
inline constexpr char kPluginInstallerPath[] = "/downloads/NimbalPluginSetup.exe";
inline constexpr char kServiceStarterName[] = "StartNimbalEService.bat";
inline constexpr char kServiceStarterParameter[] = "stratservice";
inline constexpr char kStatusFileName[] = "OvVSSCommonStatus.txt";

// The user's answer to the plug-in prompt; the program shows a message box.
class InstallPrompt {
 public:
  virtual ~InstallPrompt() = default;
  // True for OK, false for Cancel (and when no window can be shown).
  [[nodiscard]] virtual bool AskToInstall() = 0;
};

// The command line's words: the arguments joined with blanks, split at
// blanks, each in lower case; empty words are dropped.
[[nodiscard]] std::vector<std::string> CommandWords(const std::vector<std::string>& args);

// The installer for the installed version: versions below 2.1.1, and a
// version that is missing or has fewer than three numeric parts, get the
// older plug-in installer. Parts compare as numbers, so 2.10.0 is above 2.1.1
// and 1.10.0 below it.
[[nodiscard]] const char* PluginInstallerFor(std::string_view version);

// What the drive registration names as the drive's location, in the form
// xdg-open takes: an address ("scheme://...") as it stands, a Windows-form or
// absolute path as its host path. Empty when it names neither.
[[nodiscard]] std::string DriveLocation(const std::string& registration);

// Empty when the service starter `name` in `host_folder` may be run with
// root rights: the folder and the file are owned by root and writable by
// nobody else, and the file is a regular executable file, not a link. Else
// the reason it is refused. *file receives the file's resolved host path.
[[nodiscard]] std::string ServiceStarterProblem(const std::string& host_folder,
                                                const std::string& name, std::string* file);

// Runs the launcher over the words; returns the process exit code.
int RunLauncher(const std::vector<std::string>& words, InstallPrompt& prompt);

}  // namespace nimbal::launcher

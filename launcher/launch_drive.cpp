/*
 * Acts on the launcher's command words and hands the real work to xdg-open or pkexec. RunLauncher
 * takes the words in order: the drive word ends the run, after opening the registered location or
 * offering the plug-in, while the service word lets the loop go on. Only a run without the drive
 * word reaches the status file and the wait behind it. Failures do not change the exit code, which
 * is 0 on both paths.
 */
#include "launcher/launch_drive.h"

#include <limits.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/download.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/shell.h"

namespace nimbal::launcher {
namespace {

// xdg-open hands an address to the browser and ends; a failure code within
// this time means nothing took the address.
constexpr int kOpenWatchMs = 3000;
constexpr int kStatusWaitMs = 2000;

void Complain(const std::string& text) { std::fprintf(stderr, "NimbalELaunchDrive: %s\n", text.c_str()); }

// For a result that has failed: a non-zero error is an errno value from the start itself,
// otherwise the program ran and its exit code is the reason.
std::string OpenFailure(const platform::StartResult& r) {
  if (r.error != 0) return std::string("xdg-open could not be started: ") + std::strerror(r.error);
  return "xdg-open ended with code " + std::to_string(r.exit_code);
}

// The program's own folder as a host path ending in "/".
std::string ProgramHostFolder() {
  // Without a host path the folder falls back to the root directory. The slash added below lets
  // callers append a file name directly.
  std::optional<std::string> host = platform::ToHostPath(platform::ProgramFolder());
  std::string folder = host.value_or("/");
  if (folder.back() != '/') folder.push_back('/');
  return folder;
}

// Opens the registered drive. The program ends afterwards in every case.
void OpenDrive(const std::string& registration) {
  std::string location = DriveLocation(registration);
  if (location.empty()) {
    Complain("the drive registration names no folder or address: " + registration);
    return;
  }
  platform::StartResult r = platform::OpenWithDesktop(location);
  if (r.failed()) Complain("the drive could not be opened: " + OpenFailure(r));
}

// Offers the plug-in and opens its installer's address when the user agrees.
void OfferPlugin(InstallPrompt& prompt) {
  if (!prompt.AskToInstall()) return;
  std::string version = platform::QueryRegistryValue(platform::kApplicationKey, "Version");
  // Keep this pointer as it is: the retry below compares addresses, not text, which works because
  // PluginInstallerFor returns the kPluginInstallerPath array itself.
  const char* installer = PluginInstallerFor(version);
  std::optional<std::string> address = platform::ConfiguredDownloadAddress(installer);
  if (!address) {
    Complain(std::string("no valid download server is set (value \"") +
             platform::kDownloadServerValue + "\" of HKEY_CURRENT_USER\\" +
             platform::kApplicationKey + " in " + platform::RegistryFilePath() + ")");
    return;
  }
  platform::StartResult r = platform::OpenWithDesktop(*address, kOpenWatchMs);
  // The current installer gets one more try; the older one none.
  if (r.failed() && installer == kPluginInstallerPath) r = platform::OpenWithDesktop(*address, kOpenWatchMs);
  if (r.failed()) Complain("the installer's address could not be opened: " + OpenFailure(r));
}

void StartService() {
  std::string folder = ProgramHostFolder();
  std::string file;
  // The check comes before the start because pkexec runs the file with root rights; a non-empty
  // answer stops here.
  std::string problem = ServiceStarterProblem(folder, kServiceStarterName, &file);
  if (!problem.empty()) {
    Complain("the service is not started: " + problem);
    return;
  }
  // Starts the path the check resolved. The second argument keeps everything up to the last slash,
  // so "/opt/n/a.bat" gives "/opt/n/".
  int error = platform::StartDetached({"pkexec", file, kServiceStarterParameter},
                                      file.substr(0, file.rfind('/') + 1));
  if (error != 0) Complain(std::string("pkexec could not be started: ") + std::strerror(error));
}

// Replaces the content of the status file with "0" when the file exists; a
// missing file is not created.
void WriteStatusFile() {
  int error = 0;
  platform::File f = platform::File::Open(ProgramHostFolder() + kStatusFileName,
                                          platform::Access::kWrite, platform::Share::kReadWrite,
                                          platform::Disposition::kTruncateExisting, &error);
  // The error code is not looked at, since a missing file is an ordinary case.
  if (!f.is_open()) return;
  static constexpr char kLine[] = "0\r\n";
  // The size less one leaves out the terminating NUL, so three bytes are written.
  if (!f.Write(kLine, sizeof(kLine) - 1)) Complain(std::string("the status file could not be written"));
}

// Leading digits of a version part; nullopt when it has none.
std::optional<long> PartNumber(std::string_view part) {
  long n = 0;
  size_t digits = 0;
  // Nine digits at most keep n within 999999999, which fits a 32-bit long. Reading stops at the
  // first other character, so "1rc2" gives 1.
  while (digits < part.size() && digits < 9 && std::isdigit(static_cast<unsigned char>(part[digits]))) {
    n = n * 10 + (part[digits] - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return n;
}

}  // namespace

// Joining comes first so that blanks inside one argument split it just as blanks between arguments
// do.
std::vector<std::string> CommandWords(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line.push_back(' ');
    line.append(a);
  }
  std::vector<std::string> words;
  std::string word;
  // The extra blank closes the last word, which would otherwise be lost. A run of blanks finds an
  // empty word and adds nothing.
  for (char c : line + ' ') {
    if (c == ' ') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return words;
}

const char* PluginInstallerFor(std::string_view version) {
  static constexpr long kFirstCurrent[3] = {2, 1, 1};
  long parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = version.find('.');
    if (i < 2 && dot == std::string_view::npos) return kOldPluginInstallerPath;
    std::optional<long> n = PartNumber(version.substr(0, dot));
    if (!n) return kOldPluginInstallerPath;
    parts[i] = *n;
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  }
  for (int i = 0; i < 3; ++i) {
    // The first part that differs decides: 2.10.0 is settled by 10 against 1, and 2.0.9 by 0
    // against 1 before the 9 is seen. Equal versions fall through to the current installer.
    if (parts[i] != kFirstCurrent[i])
      return parts[i] < kFirstCurrent[i] ? kOldPluginInstallerPath : kPluginInstallerPath;
  }
  return kPluginInstallerPath;
}

std::string DriveLocation(const std::string& registration) {
  size_t scheme_end = registration.find("://");
  if (scheme_end != std::string::npos && scheme_end > 0 &&
      std::isalpha(static_cast<unsigned char>(registration[0]))) {
    bool scheme = true;
    for (size_t i = 0; i < scheme_end; ++i) {
      char c = registration[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
        scheme = false;
    }
    if (scheme) return registration;
  }
  std::optional<std::string> host = platform::ToHostPath(registration);
  return host.value_or(std::string());
}

// The checks run from the folder to the file, and the first failure is returned. *file is set only
// once the folder has passed, so a caller may use it only when the result is empty.
std::string ServiceStarterProblem(const std::string& host_folder, const std::string& name,
                                  std::string* file) {
  char resolved[PATH_MAX];
  if (::realpath(host_folder.c_str(), resolved) == nullptr)
    return "the program folder " + host_folder + " cannot be found";
  std::string folder = resolved;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "the program folder " + folder + " cannot be read";
  // Write access to a folder is enough to replace a file in it, so folder and file get the same
  // test. Mode 0775 has the group's write bit, 0020, and is refused.
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "the program folder " + folder + " is not owned by root or is writable by others";
  *file = (folder == "/" ? folder : folder + "/") + name;
  // lstat looks at the link itself where stat would follow it, so a link fails the regular-file
  // test below.
  if (::lstat(file->c_str(), &st) != 0) return *file + " does not exist";
  if (!S_ISREG(st.st_mode)) return *file + " is not a regular file";
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return *file + " is not owned by root or is writable by others";
  // The owner is known to be root by now, so the owner's execute bit is the one that is tested.
  if ((st.st_mode & S_IXUSR) == 0) return *file + " is not executable";
  return std::string();
}

int RunLauncher(const std::vector<std::string>& words, InstallPrompt& prompt) {
  for (const std::string& word : words) {
    if (word == "launchdrive") {
      std::string registration = platform::QueryRegistryValue(kDriveRegistrationKey, "");
      // An empty value counts as not registered and leads to the plug-in offer.
      if (!registration.empty()) {
        OpenDrive(registration);
      } else {
        OfferPlugin(prompt);
      }
      // Words after this one are not acted on, though a service word before it has already been
      // handled.
      return 0;
    }
    if (word == "stratservice") StartService();
  }
  WriteStatusFile();
  std::this_thread::sleep_for(std::chrono::milliseconds(kStatusWaitMs));
  return 0;
}

}  // namespace nimbal::launcher

/*
 * Picks the 32-bit or 64-bit installer by machine name and opens its download address.
 * OpenInstaller takes the name from a function, so a caller can supply one other than MachineName.
 * It returns false, with a message on stderr, when there is no address or opening it fails.
 */
#include "notifier/installer.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/download.h"
#include "platform/registry.h"
#include "platform/shell.h"

namespace nimbal::notifier {

std::string MachineName() {
  struct utsname u;
  // An empty name leads to the 32-bit installer.
  if (uname(&u) != 0) return std::string();
  return u.machine;
}

bool Is64BitMachine(std::string_view machine) {
  // "x86_64" and "aarch64" match by their digits; the two names listed are 64-bit machines without
  // them.
  return machine.find("64") != std::string_view::npos || machine == "s390x" ||
         machine == "alpha";
}

const char* InstallerPathFor(std::string_view machine) {
  return Is64BitMachine(machine) ? kInstaller64Path : kInstaller32Path;
}

bool OpenInstaller(const std::function<std::string()>& machine) {
  std::optional<std::string> address =
      platform::ConfiguredDownloadAddress(InstallerPathFor(machine()));
  if (!address) {
    std::fprintf(stderr,
                 "NimbalNew: no valid download server is set (value \"%s\" of "
                 "HKEY_CURRENT_USER\\%s in %s)\n",
                 platform::kDownloadServerValue, platform::kApplicationKey,
                 platform::RegistryFilePath().c_str());
    return false;
  }
  platform::StartResult r = platform::OpenWithDesktop(*address);
  if (r.failed()) {
    std::fprintf(stderr, "NimbalNew: xdg-open could not be started: %s\n", std::strerror(r.error));
    return false;
  }
  return true;
}

}  // namespace nimbal::notifier

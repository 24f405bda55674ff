// NimbalNew: see tray_notifier.h. Takes no arguments; one instance per user.
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <optional>
#include <string>

#include "notifier/tray_notifier.h"
#include "platform/display.h"
#include "platform/ipc.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  std::string folder =
      nimbal::platform::ToHostPath(nimbal::platform::ProgramFolder()).value_or("/");
  if (folder.back() != '/') folder.push_back('/');
  // Relative names of the program resolve in its own folder.
  if (::chdir(folder.c_str()) != 0) std::perror("NimbalNew: program folder");

  // A second instance ends here, before it touches the notification area.
  nimbal::platform::NamedMutex instance(nimbal::notifier::kMutexName);
  if (!instance.TryLock()) return 0;

  // Windows are shown through X11 (XWayland on a Wayland desktop).
  if (nimbal::platform::ProbeDisplay() != nimbal::platform::DisplayKind::kX11) {
    std::fputs("NimbalNew: no display to show the update notice on\n", stderr);
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  nimbal::notifier::TrayNotifier notifier(folder);
  notifier.Start();
  return app.exec();
}

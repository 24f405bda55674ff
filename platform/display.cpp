/*
 * Finds out whether an X server or a Wayland compositor accepts a connection from this process.
 * ProbeDisplay tries X11 first and connects to the Wayland socket only when that fails. Each
 * attempt closes its connection again, so the answer holds only for the moment of the call.
 */
#include "platform/display.h"

#include <X11/Xlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace nimbal::platform {
namespace {

bool X11DisplayOpens() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

bool WaylandSocketAnswers() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  std::string path = name;
  // A name with a leading slash is a full path. Otherwise wayland-0 under /run/user/1000 becomes
  // /run/user/1000/wayland-0.
  if (path[0] != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  // Equal length is refused too, because the copy below includes the terminating zero.
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

DisplayKind ProbeDisplay() {
  if (X11DisplayOpens()) return DisplayKind::kX11;
  if (WaylandSocketAnswers()) return DisplayKind::kWayland;
  return DisplayKind::kNone;
}

}  // namespace nimbal::platform

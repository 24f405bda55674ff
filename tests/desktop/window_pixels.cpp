#include "tests/desktop/window_pixels.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nimbal::testing {

unsigned long WindowPixel(const std::string& display, unsigned long window, int x, int y) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return ~0ul;
  // A window that went away raises an X error; the default handler would end
  // the test, so errors only make the read fail.
  XErrorHandler old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  unsigned long pixel = ~0ul;
  XImage* image = XGetImage(dpy, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image != nullptr) {
    pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
  }
  XSync(dpy, False);
  XSetErrorHandler(old);
  XCloseDisplay(dpy);
  return pixel;
}

bool SetWorkArea(const std::string& display, long x, long y, long width, long height) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  long area[4] = {x, y, width, height};
  XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_WORKAREA", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace nimbal::testing

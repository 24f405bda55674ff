// A minimal notification-area host for tests: it owns the system-tray
// selection of screen 0, embeds every icon that asks to dock, and reports on
// standard output, one line each:
//   ready                 the selection is ours
//   docked <window>       an icon was embedded (window id in decimal)
//   removed <window>      an embedded icon was destroyed or taken back
// Icons are laid out left to right in a 200 x 32 strip at the screen's top
// right corner.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

// Plays the panel's part in the system-tray protocol for one X screen. It creates a strip window,
// takes the tray selection for it, announces this to running clients and then serves X events
// until it is killed or the display goes away. A dock request moves the client's window into the
// strip; a destroyed or reparented icon is dropped from the set of known icons. Each such change
// is printed at once, since the tests follow the output while the host runs.
constexpr long kRequestDock = 0;
constexpr long kXembedEmbeddedNotify = 0;
constexpr int kIconSize = 24;

void Report(const char* what, Window w) {
  std::printf("%s %lu\n", what, static_cast<unsigned long>(w));
  // Output to a file is buffered in blocks; without the flush a polling test would not see the
  // line.
  std::fflush(stdout);
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "tray host: no display\n");
    return 1;
  }
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  int width = DisplayWidth(dpy, screen);
  Window host = XCreateSimpleWindow(dpy, root, width - 200, 0, 200, 32, 0, 0,
                                    BlackPixel(dpy, screen));
  // SubstructureNotifyMask brings the events of the strip's children, among them an icon's
  // destruction or its move to another parent.
  XSelectInput(dpy, host, SubstructureNotifyMask | StructureNotifyMask);
  XMapRaised(dpy, host);

  // The selection's name ends in the screen number, for example _NET_SYSTEM_TRAY_S0 for screen 0.
  std::string selection_name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom selection = XInternAtom(dpy, selection_name.c_str(), False);
  Atom opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
  Atom manager = XInternAtom(dpy, "MANAGER", False);
  Atom orientation = XInternAtom(dpy, "_NET_SYSTEM_TRAY_ORIENTATION", False);
  Atom xembed = XInternAtom(dpy, "_XEMBED", False);

  // Xlib takes format 32 data as an array of long, even where long has 64 bits, so an int would
  // not do here.
  long horizontal = 0;
  XChangeProperty(dpy, host, orientation, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&horizontal), 1);
  XSetSelectionOwner(dpy, selection, host, CurrentTime);
  // Setting the owner returns no useful result, so the owner is read back.
  if (XGetSelectionOwner(dpy, selection) != host) {
    std::fprintf(stderr, "tray host: another tray owns %s\n", selection_name.c_str());
    return 1;
  }
  XEvent announce;
  std::memset(&announce, 0, sizeof(announce));
  announce.xclient.type = ClientMessage;
  announce.xclient.window = root;
  announce.xclient.message_type = manager;
  announce.xclient.format = 32;
  announce.xclient.data.l[0] = CurrentTime;
  announce.xclient.data.l[1] = static_cast<long>(selection);
  announce.xclient.data.l[2] = static_cast<long>(host);
  // Sent to the root window for clients that started before the tray and wait for one to appear.
  XSendEvent(dpy, root, False, StructureNotifyMask, &announce);
  // The server has handled the requests above before "ready" is printed, so a client started after
  // that line finds the tray.
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);

  std::set<Window> icons;
  int next_x = 4;
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == opcode &&
        ev.xclient.data.l[1] == kRequestDock) {
      Window icon = static_cast<Window>(ev.xclient.data.l[2]);
      // A repeated request for a docked icon gets no second place and no second "docked" line.
      if (icon == 0 || icons.count(icon) != 0) continue;
      XSelectInput(dpy, icon, StructureNotifyMask);
      XReparentWindow(dpy, icon, host, next_x, 4);
      XResizeWindow(dpy, icon, kIconSize, kIconSize);
      // Places are not used again: icons go to x = 4, 32, 60 and so on, even after one was
      // removed.
      next_x += kIconSize + 4;
      XEvent notify;
      std::memset(&notify, 0, sizeof(notify));
      notify.xclient.type = ClientMessage;
      notify.xclient.window = icon;
      notify.xclient.message_type = xembed;
      notify.xclient.format = 32;
      notify.xclient.data.l[0] = CurrentTime;
      notify.xclient.data.l[1] = kXembedEmbeddedNotify;
      notify.xclient.data.l[3] = static_cast<long>(host);
      // With an empty event mask the message goes to the client that created the icon window.
      XSendEvent(dpy, icon, False, NoEventMask, &notify);
      XMapRaised(dpy, icon);
      XSync(dpy, False);
      // Events that arrived during the sync are still queued, so the icon is known before its
      // removal can be handled.
      icons.insert(icon);
      Report("docked", icon);
    } else if (ev.type == DestroyNotify && icons.count(ev.xdestroywindow.window) != 0) {
      // The event can arrive twice, once through the icon's own mask and once through the strip's.
      // Erasing the icon at the first makes the second fail the lookup, so "removed" is printed
      // once.
      icons.erase(ev.xdestroywindow.window);
      Report("removed", ev.xdestroywindow.window);
    } else if (ev.type == ReparentNotify && ev.xreparent.parent != host &&
               icons.count(ev.xreparent.window) != 0) {
      // The icon's move into the strip raises this event too, but with the strip as parent, and
      // does not get here.
      icons.erase(ev.xreparent.window);
      Report("removed", ev.xreparent.window);
    }
  }
}

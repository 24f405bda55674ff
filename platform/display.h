// Whether a graphical display can be used by this process.
//
// A toolkit that is pointed at a display it cannot reach ends the process,
// so programs that can run with or without windows ask here first and run
// without windows when the answer is kNone.
#pragma once

namespace nimbal::platform {

enum class DisplayKind { kNone, kX11, kWayland };

// Probes DISPLAY (an X connection is opened and closed again) and, when that
// gives nothing, WAYLAND_DISPLAY (its socket is connected to). Neither set,
// or neither reachable: kNone.
[[nodiscard]] DisplayKind ProbeDisplay();

}  // namespace nimbal::platform

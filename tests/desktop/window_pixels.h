// Looking at and arranging an X display, kept apart from the tests
// because the X headers define names (None, Bool, Status) that clash with
// the test framework's.
#pragma once

#include <string>

namespace nimbal::testing {

// The colour (0xRRGGBB) of one pixel of a window of a display; ~0ul when it
// cannot be read.
[[nodiscard]] unsigned long WindowPixel(const std::string& display, unsigned long window, int x,
                                        int y);

// Announces a work area (the screen area that panels leave free) on
// the display's root window, as a desktop's window manager does. False when
// the display cannot be opened.
bool SetWorkArea(const std::string& display, long x, long y, long width, long height);

}  // namespace nimbal::testing

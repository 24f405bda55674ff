// What the job-window process tests share: the program folder a window
// needs, finding and awaiting a window by its title on the test's X
// display, keys pressed to it, and a picture of it kept for people.
#pragma once

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/testing/process.h"

namespace nimbal::testing {

// The pictures beside the program, as an installation has them, and X
// only: a Wayland display would take the windows elsewhere.
inline void PrepareWindowProgram(const std::filesystem::path& program) {
  std::filesystem::copy(std::filesystem::path(BinDir()) / "images", program / "images");
  unsetenv("WAYLAND_DISPLAY");
}

// The first window whose title matches `title_pattern` (a regular
// expression), its id and title.
inline bool FindWindow(const std::string& title_pattern, std::string* id, std::string* title) {
  ProcessResult found = RunProcess({"/usr/bin/env", "xdotool", "search", "--name", title_pattern});
  if (found.exit_code != 0) return false;
  *id = found.out.substr(0, found.out.find('\n'));
  ProcessResult name = RunProcess({"/usr/bin/env", "xdotool", "getwindowname", *id});
  if (name.exit_code != 0) return false;
  *title = name.out.substr(0, name.out.find('\n'));
  return true;
}

// FindWindow until the window is there, for up to two minutes.
inline bool AwaitWindow(const std::string& title_pattern, std::string* id, std::string* title) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!FindWindow(title_pattern, id, title)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A key to the window, as the user presses it. A window is found by its
// title as soon as it exists, and on a busy machine it may not be shown yet:
// it cannot take the focus until it is, and xdotool then stops before the
// key, so the key is tried again for a while.
inline bool PressKey(const std::string& window_id, const std::string& key) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (RunProcess({"/usr/bin/env", "xdotool", "windowfocus", "--sync", window_id, "key", key})
             .exit_code != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Keeps a picture of the window in test-artefacts/ beside the build's
// programs, for people to look at.
inline bool SaveWindowPicture(const std::string& window_id, const std::string& file_name) {
  static char program[] = "window_process_test";
  static char option[] = "-platform";
  static char xcb[] = "xcb";
  static char* argv[] = {program, option, xcb, nullptr};
  static int argc = 3;
  QGuiApplication app(argc, argv);
  const QPixmap shot = app.primaryScreen()->grabWindow(std::stoull(window_id));
  const std::filesystem::path artefacts = std::filesystem::path(BinDir()) / ".." / "test-artefacts";
  std::filesystem::create_directories(artefacts);
  return shot.save(QString::fromStdString((artefacts / file_name).string()));
}

}  // namespace nimbal::testing

// NimbalNew started as whoever decides that an update is due starts it, on a
// virtual display with a minimal notification-area host, clicked on with
// xdotool.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
#include "notifier/installer.h"
#include "platform/testing/temp_dir.h"
#include "tests/testing/process.h"
#include "tests/desktop/window_pixels.h"
#include "tests/testing/virtual_display.h"

namespace nimbal {
namespace {

using nimbal::testing::BackgroundProcess;
using nimbal::testing::Program;
using nimbal::testing::RunProcess;
using nimbal::testing::TempDir;
using nimbal::testing::VirtualDisplay;
using nimbal::testing::WaitUntil;

// Runs NimbalNew as a separate process on a virtual display and judges it from outside: by window
// pixels and positions, exit status, the tray host's report lines and a log of xdg-open calls. The
// fixture fills a program folder, a runtime folder and a configuration folder, and Env() points
// the notifier at them. Processes report through files in those folders, which the helpers read
// again on each poll. A test that needs a docked icon must start the tray host before the
// notifier; the last test leaves the host out on purpose.
constexpr char kPopupTitle[] = "^ReVevedovavadu Backup Info$";
constexpr unsigned long kRed = 0xff0000;
constexpr unsigned long kBlue = 0x0000ff;

// A 16 x 16 icon file of one opaque colour (0xRRGGBB).
std::string SolidIcon(unsigned long rgb) {
  // Values are written low byte first. The header takes 6 bytes and the image's directory entry
  // 16, so the bitmap starts at offset 22. Its size is 40 + 1024 + 64 = 1128 bytes, and the whole
  // file has 1150.
  std::string ico;
  auto put16 = [&](unsigned v) {
    ico.push_back(static_cast<char>(v & 0xff));
    ico.push_back(static_cast<char>(v >> 8));
  };
  auto put32 = [&](unsigned v) {
    put16(v & 0xffff);
    put16(v >> 16);
  };
  const unsigned kPixels = 16 * 16 * 4;
  const unsigned kMask = 16 * 4;  // one bit a pixel, rows padded to 32 bits
  put16(0), put16(1), put16(1);   // header: an icon file with one image
  ico.push_back(16), ico.push_back(16), ico.push_back(0), ico.push_back(0);
  put16(1), put16(32), put32(40 + kPixels + kMask), put32(22);
  // The height is given as 32, twice the 16 visible rows, because an icon's bitmap counts the
  // colour rows and the mask rows together.
  put32(40), put32(16), put32(32), put16(1), put16(32);  // the bitmap's header
  put32(0), put32(kPixels + kMask), put32(0), put32(0), put32(0), put32(0);
  for (int i = 0; i < 16 * 16; ++i) {
    // A pixel is stored as blue, green, red, alpha. kRed therefore becomes the bytes 00 00 ff ff.
    ico.push_back(static_cast<char>(rgb & 0xff));
    ico.push_back(static_cast<char>((rgb >> 8) & 0xff));
    ico.push_back(static_cast<char>((rgb >> 16) & 0xff));
    ico.push_back(static_cast<char>(0xff));
  }
  // Zero mask bits leave each pixel opaque.
  ico.append(kMask, '\0');
  return ico;
}

class Notifier : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    program_.Write("Images/NLEUpdate1.ico", SolidIcon(kRed));
    program_.Write("Images/NLEUpdate2.ico", SolidIcon(kBlue));
    config_.Write("nimbal/registry.ini",
                  "[HKEY_CURRENT_USER\\Software\\Quellsoft\\NimbalE\\Application]\r\n"
                  "\"DownloadServer\"=\"dl.example.org\"\r\n");
    // This xdg-open writes each argument followed by a tab, and a newline at the end of the call.
    // One line of "opened" is thus one call, and the tabs show where its arguments end.
    config_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\t' \"$@\" >> '" + (config_ / "opened") +
                                      "'\nprintf '\\n' >> '" + (config_ / "opened") + "'\n");
    // Without the execute bit a search of PATH would pass over the script.
    ASSERT_EQ(chmod((config_ / "bin/xdg-open").c_str(), 0755), 0);
  }

  std::map<std::string, std::string> Env() {
    const char* path = std::getenv("PATH");
    return {{"DISPLAY", display_.name()},
            {"NIMBAL_PROGRAM_DIR", program_.path()},
            {"XDG_RUNTIME_DIR", runtime_.path()},
            {"XDG_CONFIG_HOME", config_.path()},
            {"PATH", (config_ / "bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            {"QT_QPA_PLATFORM", "xcb"}};
  }

  void StartTrayHost() {
    tray_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{Program("nimbal_tray_host")},
                                                runtime_ / "tray.txt",
                                                std::map<std::string, std::string>{{"DISPLAY", display_.name()}});
    // The notifier must not start before the host owns the tray selection, so this waits for the
    // host's first line.
    ASSERT_TRUE(WaitUntil([&] { return TrayLines().size() >= 1; }));
    ASSERT_EQ(TrayLines()[0], "ready");
  }
  std::vector<std::string> TrayLines() {
    std::vector<std::string> lines;
    std::istringstream in(runtime_.Read("tray.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The window id of the docked icon, waiting for it to dock.
  std::string DockedIcon() {
    // Stays empty if no icon docks before the wait gives up, so callers compare the result with ""
    // before using it. With several "docked" lines the last one wins.
    std::string id;
    WaitUntil([&] {
      for (const std::string& line : TrayLines()) {
        if (line.rfind("docked ", 0) == 0) id = line.substr(7);
      }
      return !id.empty();
    });
    return id;
  }
  bool IconRemoved(const std::string& id) {
    return WaitUntil([&] {
      for (const std::string& line : TrayLines()) {
        // The whole line is compared, so id 12 does not match a line about window 123.
        if (line == "removed " + id) return true;
      }
      return false;
    });
  }
  unsigned long Pixel(const std::string& window, int x, int y) {
    // The id is the decimal text the host printed. std::stoul throws on an empty string, so the id
    // has to be checked first. An unreadable pixel comes back as ~0, which equals neither icon
    // colour.
    return testing::WindowPixel(display_.name(), std::stoul(window), x, y);
  }
  std::unique_ptr<BackgroundProcess> StartNotifier() {
    return std::make_unique<BackgroundProcess>(std::vector<std::string>{Program("NimbalNew")},
                                               runtime_ / "notifier.txt", Env());
  }
  // Clicks at a point of a window.
  void ClickAt(const std::string& window, int x, int y, int repeat = 1, int button = 1) {
    // The coordinates are relative to the window's top left corner, so callers need not know where
    // it lies on the screen.
    ASSERT_EQ(display_.Xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)})
                  .exit_code,
              0);
    ASSERT_EQ(display_.Xdotool({"click", "--repeat", std::to_string(repeat), "--delay", "80",
                                std::to_string(button)})
                  .exit_code,
              0);
  }
  std::pair<int, int> Position(const std::string& window) {
    testing::ProcessResult r = display_.Xdotool({"getwindowgeometry", window});
    size_t at = r.out.find("Position: ");
    // No window of these tests is expected at (-1, -1), so a failed query shows up as a failed
    // comparison.
    if (at == std::string::npos) return {-1, -1};
    int x = -1;
    int y = -1;
    std::sscanf(r.out.c_str() + at, "Position: %d,%d", &x, &y);
    return {x, y};
  }
  // True once a menu of the notifier shows: a second visible window of the
  // program beside its icon.
  bool MenuShown() {
    return WaitUntil([&] {
      // xdotool prints one window id a line, so the newlines count the windows.
      std::string out = display_.Xdotool({"search", "--onlyvisible", "--class", "NimbalNew"}).out;
      return std::count(out.begin(), out.end(), '\n') >= 2;
    });
  }
  std::vector<std::string> Opened() {
    std::vector<std::string> lines;
    std::istringstream in(config_.Read("opened"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  VirtualDisplay display_;
  TempDir program_;
  TempDir runtime_;
  TempDir config_;
  // Declared last and so destroyed first, while the display and the folder with its output file
  // still exist.
  std::unique_ptr<BackgroundProcess> tray_;
};

TEST_F(Notifier, IconBlinksAndItsPopupsCancelEndsTheProgramAndRemovesTheIcon) {
  StartTrayHost();
  auto notifier = StartNotifier();
  std::string icon = DockedIcon();
  ASSERT_NE(icon, "");

  // The icon alternates between the two icon files every second.
  std::vector<unsigned long> shown;
  ASSERT_TRUE(WaitUntil([&] {
    unsigned long p = Pixel(icon, 12, 12);
    // A colour is stored only when it differs from the last one stored, and other pixels, such as
    // those of a window not yet painted, are skipped. Four entries therefore mean three changes,
    // for example red, blue, red, blue.
    if ((p == kRed || p == kBlue) && (shown.empty() || shown.back() != p)) shown.push_back(p);
    return shown.size() >= 4;
  }));

  // A second instance ends at once and leaves the first one's icon alone.
  testing::ProcessResult second = RunProcess({Program("NimbalNew")}, Env(), "", 60000);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(TrayLines().size(), 2u);  // "ready" and one "docked"

  // The host makes icons 24 pixels wide and high, so (12, 12) is the middle. The click is a double
  // one.
  ClickAt(icon, 12, 12, 2);
  std::string popup = display_.WaitForWindow(kPopupTitle);
  ASSERT_NE(popup, "");
  // Bottom right of the 1280 x 1024 screen, 8 pixels in.
  EXPECT_EQ(Position(popup), std::make_pair(1280 - 365 - 8, 1024 - 140 - 8));
  ClickAt(popup, 320, 120);  // Cancel
  EXPECT_EQ(notifier->Wait(), 0);
  EXPECT_TRUE(IconRemoved(icon));
  EXPECT_TRUE(Opened().empty());
}

TEST_F(Notifier, MenusUpdateOpensTheInstallerOnceAndEnds) {
  StartTrayHost();
  auto notifier = StartNotifier();
  std::string icon = DockedIcon();
  ASSERT_NE(icon, "");
  // One click of button 3, the right one, opens the menu.
  ClickAt(icon, 12, 12, 1, 3);
  // The menu takes the keyboard while it is open; U is Update's key.
  ASSERT_TRUE(MenuShown());
  ASSERT_EQ(display_.Xdotool({"key", "u"}).exit_code, 0);
  EXPECT_EQ(notifier->Wait(), 0);
  EXPECT_TRUE(IconRemoved(icon));
  // The closing tab is the one the script writes after an argument. Comparing the whole list also
  // shows that there was one call with one argument.
  std::string expected = std::string("https://dl.example.org") +
                         notifier::InstallerPathFor(notifier::MachineName()) + "\t";
  // The script is a process of its own and may write its line after the notifier has ended.
  ASSERT_TRUE(WaitUntil([&] { return !Opened().empty(); }));
  EXPECT_EQ(Opened(), std::vector<std::string>{expected});
}

TEST_F(Notifier, AnotherProgramCanAskForThePopupWhoseUpdateOpensTheInstaller) {
  StartTrayHost();
  auto notifier = StartNotifier();
  // The connection below is tried once, without a retry, so the docked icon serves as the sign
  // that the notifier is up.
  ASSERT_NE(DockedIcon(), "");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The socket lies below XDG_RUNTIME_DIR, which Env() sets to this test's folder, so a notifier
  // of the user's session is not reached.
  std::string path = runtime_ / "nimbal/NimbalNew.socket";
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The request is one line of text, its newline included in the four bytes.
  ASSERT_EQ(write(fd, "515\n", 4), 4);
  close(fd);
  std::string popup = display_.WaitForWindow(kPopupTitle);
  ASSERT_NE(popup, "");
  ClickAt(popup, 240, 120);  // Update
  EXPECT_EQ(notifier->Wait(), 0);
  ASSERT_TRUE(WaitUntil([&] { return !Opened().empty(); }));
  EXPECT_EQ(Opened().size(), 1u);
  // rfind with start 0 can match at the beginning only, which makes this a prefix check. Index 0
  // exists because the wait above saw a line.
  EXPECT_EQ(Opened()[0].rfind("https://dl.example.org/downloads/", 0), 0u) << Opened()[0];
}

TEST_F(Notifier, WithoutANotificationAreaThePopupShowsAtOnceInsideTheWorkArea) {
  // Panels on the left and at the top: the work area does not start at 0.
  ASSERT_TRUE(testing::SetWorkArea(display_.name(), 100, 50, 1000, 900));
  auto notifier = StartNotifier();
  std::string popup = display_.WaitForWindow(kPopupTitle);
  ASSERT_NE(popup, "");
  // The area ends at 100 + 1000 = 1100 and 50 + 900 = 950, which puts the popup at (727, 802).
  // Leaving out the area's origin would give (627, 752).
  EXPECT_EQ(Position(popup), std::make_pair(1100 - 365 - 8, 950 - 140 - 8));
  ClickAt(popup, 365 - 14, 14);  // the "x" button
  EXPECT_EQ(notifier->Wait(), 0);
  EXPECT_TRUE(Opened().empty());
}

}  // namespace
}  // namespace nimbal

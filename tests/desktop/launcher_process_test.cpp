// NimbalELaunchDrive started as the user interface starts it, with stand-ins
// for xdg-open and pkexec that record how they were called.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"
#include "tests/testing/process.h"
#include "tests/testing/virtual_display.h"

namespace nimbal {
namespace {

using nimbal::testing::BackgroundProcess;
using nimbal::testing::Program;
using nimbal::testing::RunProcess;
using nimbal::testing::TempDir;
using nimbal::testing::VirtualDisplay;
using nimbal::testing::WaitUntil;

constexpr char kDriveKey[] =
    "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MyComputer\\"
    "NameSpace\\{41A7CC4B-32CA-45C1-8777-E907F4C6DDC1}]\r\n";
// The host in both installer addresses must match the DownloadServer value that WriteRegistry
// stores.
constexpr char kOldInstaller[] =
    "https://dl.example.org/downloads/NimbalPluginSetup_160508.exe";
constexpr char kInstaller[] = "https://dl.example.org/downloads/NimbalPluginSetup.exe";

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program folder's name has blanks and both kinds of quotes in it.
    program_ = root_ / "Program Files/Nimbal 'E' \"x\"";
    std::filesystem::create_directories(program_);
    // Sets the mode explicitly, so that it does not depend on the umask of the test run.
    ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
    WriteStandIn("xdg-open");
    WriteStandIn("pkexec");
    const char* path = std::getenv("PATH");
    path_ = (root_ / "bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }

  // A stand-in that appends its folder and arguments, tab-separated, as one
  // line to <name>.calls, and fails once when <name>.fail-once exists.
  void WriteStandIn(const std::string& name) {
    std::string calls = root_ / (name + ".calls");
    std::string fail = root_ / (name + ".fail-once");
    // The call is recorded before the failure check, so a failed call counts as well. The script
    // deletes the marker before it exits with 4, which lets the next call succeed. The shell's
    // printf repeats its format for each argument, so a blank inside an argument stays distinct
    // from the tab between two.
    root_.Write("bin/" + name, "#!/bin/sh\n"
                               "{ printf '%s' \"$PWD\"; printf '\\t%s' \"$@\"; printf '\\n'; } >> '" +
                                   calls + "'\n"
                                   "if [ -e '" + fail + "' ]; then rm -f '" + fail +
                                   "'; exit 4; fi\n");
    ASSERT_EQ(chmod((root_ / ("bin/" + name)).c_str(), 0755), 0);
  }

  // An empty drive or version leaves its line out, so the launcher meets a missing value, not an
  // empty one; the key headers are written either way.
  void WriteRegistry(const std::string& drive, const std::string& version) {
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
    text += kDriveKey;
    if (!drive.empty()) text += "@=\"" + drive + "\"\r\n";
    text += "\r\n[HKEY_CURRENT_USER\\Software\\Quellsoft\\NimbalE\\Application]\r\n";
    if (!version.empty()) text += "\"Version\"=\"" + version + "\"\r\n";
    text += "\"DownloadServer\"=\"dl.example.org\"\r\n";
    config_.Write("nimbal/registry.ini", text);
  }

  std::map<std::string, std::string> Env(const std::string& display = "") {
    return {{"NIMBAL_PROGRAM_DIR", program_},
            {"XDG_CONFIG_HOME", config_.path()},
            {"PATH", path_},
            {"DISPLAY", display},
            {"QT_QPA_PLATFORM", "xcb"}};
  }

  testing::ProcessResult Run(const std::vector<std::string>& args,
                             const std::string& display = "") {
    std::vector<std::string> argv = {Program("NimbalELaunchDrive")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, Env(display));
  }

  // The calls recorded by a stand-in, one line each.
  std::vector<std::string> Calls(const std::string& name) {
    std::vector<std::string> lines;
    std::ifstream in(root_ / (name + ".calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The relative path repeats the folder name chosen in SetUp and must change with it.
  std::string Status() { return root_.Read("Program Files/Nimbal 'E' \"x\"/OvVSSCommonStatus.txt"); }
  void WriteStatus(const std::string& text) {
    root_.Write("Program Files/Nimbal 'E' \"x\"/OvVSSCommonStatus.txt", text);
  }

  TempDir root_;
  TempDir config_;
  std::string program_;
  std::string path_;
};

TEST_F(Launcher, RegisteredDriveOpensItsLocationAndEndsWithoutTheStatusStep) {
  root_.Write("Nimbal Drive/.keep", "");
  // The registered location carries a "C:" prefix that the expected xdg-open argument lacks:
  // "C:/tmp/x/Nimbal Drive" has to be opened as "/tmp/x/Nimbal Drive".
  WriteRegistry("C:" + root_.path() + "/Nimbal Drive", "2.1.1");
  WriteStatus("untouched");
  testing::ProcessResult r = Run({"LaunchDrive", "stratservice"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(WaitUntil([&] { return !Calls("xdg-open").empty(); }));
  ASSERT_EQ(Calls("xdg-open").size(), 1u);
  // Compares from the first tab on, which leaves out the folder the call was made from.
  EXPECT_EQ(Calls("xdg-open")[0].substr(Calls("xdg-open")[0].find('\t')),
            "\t" + root_.path() + "/Nimbal Drive");
  EXPECT_EQ(Status(), "untouched");
  EXPECT_TRUE(Calls("pkexec").empty());  // the program ended at launchdrive
}

TEST_F(Launcher, MissingPluginWithoutADisplayCountsAsCancel) {
  WriteRegistry("", "3.0.0");
  WriteStatus("untouched");
  testing::ProcessResult r = Run({"launchdrive"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Calls("xdg-open").empty());
  EXPECT_EQ(Status(), "untouched");
}

TEST_F(Launcher, MissingPluginPromptOpensTheInstallerForTheInstalledVersion) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  struct Case {
    const char* version;
    const char* key;        // pressed on the message box
    bool fail_first_open;   // the first xdg-open reports a failure
    std::vector<std::string> opened;
  };
  // In the retry row the first call is recorded and fails, the second is recorded and succeeds,
  // giving two entries. The old installer gets one attempt even when that fails, and a missing
  // version is treated like 2.0.9.
  const Case cases[] = {
      {"2.0.9", "Return", false, {kOldInstaller}},
      {"3.0.0", "Return", false, {kInstaller}},
      {"", "Return", false, {kOldInstaller}},
      {"3.0.0", "Return", true, {kInstaller, kInstaller}},  // one retry
      {"2.0.9", "Return", true, {kOldInstaller}},           // no retry
      {"3.0.0", "Escape", false, {}},                        // Cancel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.key);
    // Calls of the previous case would otherwise be counted again; removing a file that does not
    // exist is no error.
    std::filesystem::remove(root_ / "xdg-open.calls");
    if (c.fail_first_open) root_.Write("xdg-open.fail-once", "");
    WriteRegistry("", c.version);
    WriteStatus("untouched");
    // Started in the background because the message box has to be answered while the launcher
    // runs.
    BackgroundProcess launcher({Program("NimbalELaunchDrive"), "launchdrive"}, root_ / "out.txt",
                               Env(display.name()));
    std::string box = display.WaitForWindow("^Nimbal$");
    ASSERT_NE(box, "");
    ASSERT_TRUE(display.TypeInto(box, {c.key}));
    // Cancel and a failed open without a retry also end with 0.
    EXPECT_EQ(launcher.Wait(), 0);
    std::vector<std::string> opened;
    for (const std::string& call : Calls("xdg-open")) opened.push_back(call.substr(call.find('\t') + 1));
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(Status(), "untouched");
  }
}

TEST_F(Launcher, StratserviceRunsTheStarterThroughPkexecInTheProgramFolder) {
  std::string starter = program_ + "/StartNimbalEService.bat";
  root_.Write("Program Files/Nimbal 'E' \"x\"/StartNimbalEService.bat", "#!/bin/sh\n");
  ASSERT_EQ(chmod(starter.c_str(), 0755), 0);
  WriteStatus("1\r\n");
  // The test creates the starter itself, so it is owned by root only when the test runs as root.
  if (geteuid() != 0) GTEST_SKIP() << "the service starter must be owned by root";

  testing::ProcessResult r = Run({"stratservice"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), "0\r\n");
  ASSERT_TRUE(WaitUntil([&] { return !Calls("pkexec").empty(); }));
  // The whole line is compared: working folder, starter path and argument, with the blanks and
  // quotes of the folder name intact.
  EXPECT_EQ(Calls("pkexec"),
            std::vector<std::string>{program_ + "\t" + starter + "\tstratservice"});

  // A starter that others may change is never run as root.
  std::filesystem::remove(root_ / "pkexec.calls");
  ASSERT_EQ(chmod(starter.c_str(), 0777), 0);
  WriteStatus("1\r\n");
  // The command is recognised after another argument and in capitals. Refusing the starter still
  // resets the status to 0.
  r = Run({"x", "STRATSERVICE"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("writable by others"), std::string::npos) << r.err;
  EXPECT_EQ(Status(), "0\r\n");
  EXPECT_TRUE(Calls("pkexec").empty());
}

TEST_F(Launcher, EmptyCommandLineOnlyWritesAnExistingStatusFile) {
  // The second line shows that the file is replaced as a whole, not just its first line.
  WriteStatus("1\r\nold second line\r\n");
  testing::ProcessResult r = Run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Status(), "0\r\n");

  // Without a status file the launcher must not create one, and an unknown argument starts neither
  // helper.
  std::filesystem::remove(program_ + "/OvVSSCommonStatus.txt");
  r = Run({"unknown"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(program_ + "/OvVSSCommonStatus.txt"));
  EXPECT_TRUE(Calls("xdg-open").empty());
  EXPECT_TRUE(Calls("pkexec").empty());
}

}  // namespace
}  // namespace nimbal

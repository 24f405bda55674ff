// A caller's view of the selection commands: a program folder, an account,
// drive letters mapped into a temporary tree, and NimbalEClient started as
// the user interface starts it.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/entry/run_context.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"
#include "tests/testing/process.h"

namespace nimbal {

class SelectionProcessTest : public ::testing::Test {
 protected:
  // The name "ann" decides the account folder used by the helpers below: NimbalEann in the program
  // folder.
  void SetUp() override { program_.Write("UserName.txt", "ann"); }

  // Built anew for each Run(), so a test can change extra_drives_ and shares_ up to that call. TZ
  // is fixed because TimeText() formats in UTC; in another zone local times written by the program
  // would not match the expected entries.
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {
        {"NIMBAL_PROGRAM_DIR", program_.path()},
        {"XDG_RUNTIME_DIR", runtime_.path()},
        {"NIMBAL_DRIVES", "C=" + drive_c_.path() + extra_drives_},
        {"TZ", "UTC"}};
    if (!shares_.empty()) env["NIMBAL_SHARES"] = shares_;
    return env;
  }

  // Exit code 0 says that the command ran, not what it found: answers such as 0 or 1326 are read
  // from DLLOutput.txt. A failed ASSERT leaves only this method, and the calling test goes on.
  void Run(int command) {
    testing::ProcessResult r =
        testing::RunProcess({testing::Program("NimbalEClient"), std::to_string(command)}, Env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // A file of the account folder.
  std::string Account(const std::string& name) const { return program_.Read("NimbalEann/" + name); }
  void WriteAccount(const std::string& name, const std::string& text) {
    program_.Write("NimbalEann/" + name, text);
  }
  bool AccountHas(const std::string& name) const { return program_.Exists("NimbalEann/" + name); }

  // Creates a file below drive C with the given size and last-write time.
  void MakeFile(const std::string& relative, size_t size, time_t mtime = 1205139907) {
    drive_c_.Write(relative, std::string(size, 'x'));
    // Has to follow the write, which leaves the current time on the file.
    SetTime(drive_c_ / relative, mtime);
  }
  static void SetTime(const std::string& host, time_t mtime) {
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, host.c_str(), times, 0), 0) << host;
  }

  static std::string TimeText(time_t t) {
    struct tm u;
    gmtime_r(&t, &u);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%m-%d-%Y %H:%M:%S", &u);
    return buf;
  }
  // Builds a line of the output lists: path "C:\Data\a.txt" with size 10 gives
  // "C:\Data\a.txt/10/03-10-2008 09:05:07". Server records differ: they have a version before the
  // size and a "|" at the end.
  static std::string Entry(const std::string& path, size_t size, time_t t = 1205139907) {
    return path + "/" + std::to_string(size) + "/" + TimeText(t);
  }
  static std::string Lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
  }
  std::string Registry(const std::string& key) const {
    std::string ini = program_.Read("UserName.ini");
    // The newline in front keeps a key from matching the tail of a longer one, and the one added
    // to the text lets a key on the first line match.
    std::string needle = "\n" + key + "=";
    size_t at = ("\n" + ini).find(needle);
    if (at == std::string::npos) return "(missing)";
    // The added newline shifts positions by one. For "A=5" the needle is found at 0 and is 3 long,
    // so the value starts at 2.
    size_t start = at + needle.size() - 1;
    size_t end = ini.find_first_of("\r\n", start);
    return ini.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  std::string Trace() const { return Account("ITraceFile.txt"); }
  static bool Has(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
  }

  testing::TempDir program_;
  testing::TempDir runtime_;
  testing::TempDir drive_c_;
  std::string extra_drives_;  // ";D=/..." added to NIMBAL_DRIVES
  std::string shares_;        // NIMBAL_SHARES
};

}  // namespace nimbal

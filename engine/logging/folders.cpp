/*
 * Builds the program and account folder paths and reads, checks and replaces UserName.txt. Both
 * ways of replacing it delete the old file, wait, then write the new one, so in between
 * UserNameFileExists finds no file; one blocks its caller, the other waits on a thread.
 */
#include "engine/logging/folders.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/files.h"
#include "platform/paths.h"

namespace nimbal {
namespace {

// Only line 1 is used; a user name is far shorter than this.
constexpr size_t kMaxUserNameFileBytes = 64 * 1024;

}  // namespace

std::string GetProgramFolder() { return platform::ProgramFolder(); }

std::string GetAccountFolder(const std::string& user_name) {
  std::string folder = GetProgramFolder() + "NimbalE" + user_name;
  (void)platform::CreateFolder(folder, 0700);
  return folder + "\\";
}

std::string ReadUserNameFile() {
  std::optional<std::vector<std::string>> lines =
      platform::ReadTextLines(GetProgramFolder() + "UserName.txt", nullptr, kMaxUserNameFileBytes);
  // A failed read and a file without lines both give "", so callers cannot tell them apart.
  if (!lines || lines->empty()) return std::string();
  return (*lines)[0];
}

bool UserNameFileExists() { return platform::FileExists(GetProgramFolder() + "UserName.txt"); }

namespace {

// Failures are dropped here, so neither way of replacing the file can report them.
void CreateUserNameFile(const std::string& path, const std::string& text) {
  platform::File f = platform::File::Open(path, platform::Access::kWrite, platform::Share::kRead,
                                          platform::Disposition::kCreateAlways, nullptr, 0600);
  if (f.is_open()) (void)f.Write(text.data(), text.size());
}

}  // namespace

bool WriteUserNameFile(const std::string& text, int settle_ms) {
  std::string path = GetProgramFolder() + "UserName.txt";
  (void)platform::DeleteFilePath(path);
  if (settle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  CreateUserNameFile(path, text);
  return true;
}

UserNameFileReplacement::UserNameFileReplacement(const std::string& text, int settle_ms) {
  std::string path = GetProgramFolder() + "UserName.txt";
  (void)platform::DeleteFilePath(path);
  try {
    // The lambda copies its values because the constructor returns, and the caller's text may be
    // gone, before the thread writes.
    writer_ = std::thread([path, text, settle_ms] {
      if (settle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
      CreateUserNameFile(path, text);
    });
  } catch (const std::system_error&) {
    // No thread to spare: the caller waits, as WriteUserNameFile does.
    if (settle_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    CreateUserNameFile(path, text);
  }
}

void UserNameFileReplacement::Finish() {
  // Not joinable after an earlier Finish, or when the constructor wrote the file itself, so
  // repeated calls do nothing.
  if (writer_.joinable()) writer_.join();
}

}  // namespace nimbal

// The folders the engine keeps its files in, and UserName.txt that selects
// the account.
//
// Paths are Windows-form texts built by plain concatenation (platform/paths.h
// maps them to host folders): the program folder ends in "\", the account
// folder is program folder + "NimbalE" + user name + "\".
#pragma once

#include <string>
#include <thread>

namespace nimbal {

// The engine's own folder, ending in a backslash.
[[nodiscard]] std::string GetProgramFolder();

// program folder + "NimbalE" + user_name + "\"; the folder is created
// (private to the user) on every call, and a failure is ignored.
[[nodiscard]] std::string GetAccountFolder(const std::string& user_name);

// Line 1 of UserName.txt in the program folder; "" when missing or unreadable.
[[nodiscard]] std::string ReadUserNameFile();

// Whether UserName.txt exists in the program folder.
[[nodiscard]] bool UserNameFileExists();

// Replaces UserName.txt with the text, written without a line end. Waits
// `settle_ms` between the deletion and the new file as callers of the
// original did (1000 ms by default). Always reports success.
bool WriteUserNameFile(const std::string& text, int settle_ms = 1000);

// WriteUserNameFile for a command that has other work to do meanwhile: the
// file is deleted at once and written anew `settle_ms` later on a thread of
// its own, so the wait between the two no longer holds the command up. The
// command must not read UserName.txt until Finish, which waits until the new
// file is written; the destructor finishes too, so the file is in place
// before the command writes its result, whichever way it ends.
class UserNameFileReplacement {
 public:
  explicit UserNameFileReplacement(const std::string& text, int settle_ms = 1000);
  ~UserNameFileReplacement() { Finish(); }
  UserNameFileReplacement(const UserNameFileReplacement&) = delete;
  UserNameFileReplacement& operator=(const UserNameFileReplacement&) = delete;

  void Finish();

 private:
  std::thread writer_;
};

}  // namespace nimbal

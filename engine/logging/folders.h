// The folders the engine keeps its files in, and UserName.txt that selects
// the account.
//
// Paths are Windows-form texts built by plain concatenation (platform/paths.h
// maps them to host folders): the program folder ends in "\", the account
// folder is program folder + "NimbalE" + user name + "\".
#pragma once

#include <string>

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

// Replaces UserName.txt with the text, written without a line end (owner
// only). The new file takes the old one's place in one step, so an engine
// run started beside this one reads either name, never a missing file. If
// the new file cannot be made so, the old one is deleted and the file is
// created in place, as a plain delete-and-create would leave it. Always
// reports success.
bool WriteUserNameFile(const std::string& text);

}  // namespace nimbal

#include "engine/logging/folders.h"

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

bool WriteUserNameFile(const std::string& text) {
  // A delete followed by a create, as on systems where a deleted name stays
  // taken until every handle on it is closed (hence the wait callers there
  // put between the two), would leave a window in which a concurrent run
  // finds no UserName.txt and fails. Here a rename replaces the name at once.
  std::string path = GetProgramFolder() + "UserName.txt";
  if (platform::WriteFileAtomically(path, text, 0600) != 0) {
    (void)platform::DeleteFilePath(path);
    CreateUserNameFile(path, text);
  }
  return true;
}

}  // namespace nimbal

#include "engine/selection/unlisted_items.h"

#include <cstdio>
#include <optional>

#include "engine/logging/session_logs.h"
#include "engine/logging/trace.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace nimbal {
namespace {

// The stored line: a kind letter, a blank, the item as the user can read it.
//   F  a file whose name holds a line break     f  ... a backslash
//   D  a folder whose name holds a line break   d  ... a backslash
//   C  a folder whose name holds another control character   c  a file ...
//   R  a folder that cannot be listed           r  an item that cannot be read
//   L  a folder whose path is too long to be listed
char KindLetter(NameFault fault, bool is_folder) {
  switch (fault) {
    case NameFault::kLineBreak:
      return is_folder ? 'D' : 'F';
    case NameFault::kControl:
      return is_folder ? 'C' : 'c';
    case NameFault::kCannotRead:
      return is_folder ? 'R' : 'r';
    case NameFault::kPathTooLong:
      return is_folder ? 'L' : 'r';
    default:
      return is_folder ? 'd' : 'f';
  }
}

const char* Reason(char kind) {
  switch (kind) {
    case 'F':
      return "Error : The file name holds a line break; the file is not backed up";
    case 'f':
      return "Error : The file name holds a backslash; the file is not backed up";
    case 'D':
      return "Error : The folder name holds a line break; nothing in it is backed up";
    case 'C':
      return "Error : The folder name holds a control character; nothing in it is backed up";
    case 'c':
      return "Error : The file name holds a control character; the file is not backed up";
    case 'R':
      return "Error : The folder cannot be read; nothing in it is backed up";
    case 'r':
      return "Error : The item cannot be read; it is not backed up";
    case 'L':
      return "Error : The folder's path is too long to be read; nothing in it is backed up";
    default:
      return "Error : The folder name holds a backslash; nothing in it is backed up";
  }
}

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The name on one line: line breaks shown as <CR> and <LF>, other control
// characters by their number (<09> for a tab).
std::string Visible(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else if (IsControl(c)) {
      char shown[8];
      std::snprintf(shown, sizeof(shown), "<%02X>", static_cast<unsigned char>(c));
      out += shown;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

const char* FaultText(NameFault fault) {
  switch (fault) {
    case NameFault::kLineBreak:
      return "line break";
    case NameFault::kControl:
      return "control character";
    default:
      return "backslash";
  }
}

}  // namespace

NameFault CheckListableName(std::string_view name) {
  if (name.find_first_of("\r\n") != std::string_view::npos) return NameFault::kLineBreak;
  for (char c : name) {
    if (IsControl(c)) return NameFault::kControl;
  }
  if (name.find('\\') != std::string_view::npos) return NameFault::kBackslash;
  return NameFault::kListable;
}

void UnlistedItems::Add(const std::string& folder, std::string_view name, NameFault fault,
                        bool is_folder) {
  std::string shown = folder + "\\" + Visible(name);
  Trace("Not listed (%s name holds a %s): %s", is_folder ? "folder" : "file", FaultText(fault),
        shown.c_str());
  lines_.push_back(std::string(1, KindLetter(fault, is_folder)) + " " + shown);
}

void UnlistedItems::AddUnreadable(const std::string& path, int error, bool is_folder) {
  const NameFault fault =
      error == platform::kErrorFilenameExcedRange ? NameFault::kPathTooLong : NameFault::kCannotRead;
  Trace("Not listed (%s cannot be read, error %d): %s", is_folder ? "folder" : "item", error,
        path.c_str());
  lines_.push_back(std::string(1, KindLetter(fault, is_folder)) + " " + path);
}

bool UnlistedItems::Store(const std::string& account_folder) const {
  const std::string path = account_folder + kUnlistedItemsFile;
  if (lines_.empty()) {
    int error = platform::DeleteFilePath(path);
    return error == 0 || error == platform::kErrorFileNotFound;
  }
  std::string text;
  for (const std::string& line : lines_) text += line + "\r\n";
  return platform::WriteFileAtomically(path, text) == 0;
}

int LogUnlistedItems(CSessionLogs& logs, const std::string& account_folder) {
  std::optional<std::vector<std::string>> lines =
      platform::ReadTextLines(account_folder + kUnlistedItemsFile);
  if (!lines) return 0;
  int count = 0;
  for (const std::string& line : *lines) {
    if (line.size() < 3 || line[1] != ' ') continue;
    logs.LogFailure(line.substr(2), Reason(line[0]), "[Not backed up]");
    ++count;
  }
  return count;
}

}  // namespace nimbal

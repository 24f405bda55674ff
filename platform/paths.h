// Windows-form path texts and the host folders they stand for.
//
// The client builds its paths exactly as the Windows program did: by string
// concatenation, with "\" separators, drive letters and "\\server\share"
// names. This file maps such a text to a host path and back:
//
//   * "C:\home\ann\a.txt" -> the folder mapped to drive C plus "home/ann/a.txt".
//     Drives come from NIMBAL_DRIVES ("C=/;D=/srv/data", default "C=/");
//     letters compare case-insensitively, the rest keeps the host's case.
//   * "\\fileserver\docs\x" -> the folder mapped to "//fileserver/docs" in
//     NIMBAL_SHARES ("//fileserver/docs=/mnt/docs;//h/s=/srv/s|ann"; the
//     optional "|user" is the only user the share accepts).
//   * "/tmp/ex" (a host path) -> itself, with "\" also taken as a separator.
//
// The pure functions take the tables as arguments so they can be tested
// without touching the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbal::platform {

struct DriveMapping {
  char letter = 'C';  // upper case
  std::string host_root;  // absolute host folder, no trailing "/" except "/"
};

struct ShareMapping {
  std::string name;       // "//server/share", compared case-insensitively
  std::string host_root;  // absolute host folder
  std::string user;       // empty: any user is accepted
};

struct PathTables {
  std::vector<DriveMapping> drives;
  std::vector<ShareMapping> shares;
};

// Parses "C=/;D=/srv/data". Malformed entries are skipped.
[[nodiscard]] std::vector<DriveMapping> ParseDriveTable(std::string_view text);
// Parses "//server/share=/host/folder|user;...". Malformed entries are skipped.
[[nodiscard]] std::vector<ShareMapping> ParseShareTable(std::string_view text);

// Maps a Windows-form or host path to a host path using the given tables.
// Returns nullopt for an unmapped drive letter or share, an empty text, or a
// relative path. A trailing separator is kept as a trailing "/".
[[nodiscard]] std::optional<std::string> MapToHost(const PathTables& tables,
                                                   std::string_view path);

// Maps a host path back to its Windows form through the drive table: the
// drive whose root is the longest prefix wins. Returns nullopt when no drive
// covers the path.
[[nodiscard]] std::optional<std::string> MapToWindows(const PathTables& tables,
                                                      std::string_view host_path);

// The tables of this process: NIMBAL_DRIVES and NIMBAL_SHARES read once, plus
// the drive letters connected at run time by ConnectDrive().
[[nodiscard]] const PathTables& CurrentPathTables();

// Convenience wrappers over the current tables.
[[nodiscard]] std::optional<std::string> ToHostPath(std::string_view path);
[[nodiscard]] std::optional<std::string> ToWindowsPath(std::string_view host_path);

// Adds or replaces a drive letter mapping for the rest of the process (a
// connected network drive). Returns false when the letter is already mapped
// and replace is false.
bool ConnectDrive(char letter, const std::string& host_root, bool replace);
// Removes a drive letter added by ConnectDrive; false when it was not one.
bool DisconnectDrive(char letter);

// The folder of the running program in Windows form with a trailing "\",
// or NIMBAL_PROGRAM_DIR when that is set. Programs run from the folder they
// were installed into use the user's data folder ($XDG_DATA_HOME/nimbal)
// instead. When no drive covers the folder its host form is returned, still
// ending in "\" so that names can be appended.
[[nodiscard]] std::string ProgramFolder();

// The host folder of the running program's executable, without a trailing
// "/" (but "/").
[[nodiscard]] std::string ExecutableFolder();

// The mapped drive letters as "C:\", "D:\", ... in letter order.
[[nodiscard]] std::vector<std::string> LogicalDriveStrings();

// True when the text names a drive root ("C:", "C:\" or "C:/").
[[nodiscard]] bool IsDriveRoot(std::string_view path);

}  // namespace nimbal::platform

// Where a restored file goes: the restore destination settings the caller
// leaves in the exchange folder, the versioned name, the target rule of each
// restore mode, and the folders a target needs.
//
// Source paths come from the server's listings, so they are checked before
// any of them is joined to a local folder (IsSafeSourcePath). Folders built
// below a chosen destination never pass through a symbolic link: a link
// planted there would send the restored file somewhere the user did not
// choose. The modes that restore to the original location use the path as it
// stands, links included, because that is the place the file came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nimbal {

// Restore modes (line 2 of restdestdir.txt).
enum RestoreMode : int32_t {
  kRestoreMirror = 1,      // below the destination, by drive letter and folders
  kRestoreVersioned = 2,   // next to the original, under the versioned name
  kRestoreInPlace = 3,     // over the original
  kRestoreRelative = 4,    // below the destination, by the path below a base folder
};

// restdestdir.txt of the exchange folder.
struct RestoreDestination {
  int32_t mode = 0;         // line 2; 0 when the line is missing
  std::string destination;  // line 3, may be empty
  std::string base;         // line 4, mode 4 only
};

// Reads exchange folder + "\restdestdir.txt"; nullopt when it cannot be
// opened. Lines the file does not have stay empty.
[[nodiscard]] std::optional<RestoreDestination> ReadRestoreDestination(
    const std::string& exchange_folder);

// The file name of a path: the text after its last "\" or "/", or after the
// drive's ":" of "C:report.doc". Any other ":" belongs to the name, which a
// host file name may hold.
[[nodiscard]] std::string FileNameOf(const std::string& path);

// The path with "." and the version inserted before the last "." of its
// file name (C:\Docs\report.doc, 3 -> C:\Docs\report.3.doc), or appended when
// the file name has no "." or only a leading one (C:\my.docs\README, 3 ->
// C:\my.docs\README.3).
[[nodiscard]] std::string VersionedPath(const std::string& path, int32_t version);

// Whether a path from the server may be joined to local folders: a drive
// form ("C:\...") or a share form ("\\server\share\..."), with a file name,
// and no component that is empty, "." or "..", or holds a control character
// or a "/".
[[nodiscard]] bool IsSafeSourcePath(const std::string& path);

// Results of the folder operations.
inline constexpr int32_t kFoldersCreated = 1;
inline constexpr int32_t kFoldersNoTarget = 0;     // no rule gives this file a folder
inline constexpr int32_t kFoldersDriveNotReady = -1;
inline constexpr int32_t kFoldersPathNotFound = -2;

// Creates every folder of the folder part of `path` (everything before its
// file name), from the drive on. 0, kFoldersDriveNotReady or
// kFoldersPathNotFound; a folder that exists or cannot be made for another
// reason is passed over (the open of the file then says what is wrong).
[[nodiscard]] int32_t CreateFolderPath(const std::string& path);

// Mode 1: below the destination, a folder named by the source's drive letter
// (a share path gives its server and share names), then the source's
// folders. The destination itself must exist. kFoldersCreated with *folder
// set, or a failure.
[[nodiscard]] int32_t CreateMirrorFolders(const std::string& destination,
                                          const std::string& source, std::string* folder);

// Mode 4: below the destination, the source's folders under the base
// folder; a base of "\" mirrors as mode 1 does. kFoldersNoTarget when the
// source does not lie under the base folder.
[[nodiscard]] int32_t CreateRelativeFolders(const std::string& destination,
                                            const std::string& source, const std::string& base,
                                            std::string* folder);

// The modification time text of the restore list (MM-DD-YYYY HH:MM:SS,
// local time) as a file time; nullopt when the text is not in that form.
[[nodiscard]] std::optional<int64_t> FileTimeFromListText(const std::string& text);

}  // namespace nimbal

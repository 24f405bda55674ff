// Files and folders addressed by Windows-form paths (see paths.h).
//
// Every operation maps its path first; an unmapped drive or share fails with
// ERROR_PATH_NOT_FOUND (3). Failures are Windows error numbers (errors.h).
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbal::platform {

// 100-ns intervals since 1601-01-01 UTC, the unit file times are compared in.
using FileTime = int64_t;
inline constexpr FileTime kFileTimeUnixEpoch = 116444736000000000LL;
[[nodiscard]] FileTime FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
[[nodiscard]] int64_t UnixSecondsFromFileTime(FileTime ft);

enum class Access { kRead, kWrite, kReadWrite };
// Which other opens a file allows while this one is open, as the Windows
// sharing modes: an open fails with 32 when its access is not shared by an
// open that exists, or when it refuses to share an access that an existing
// open has. Held across processes until the file is closed.
enum class Share { kNone, kRead, kWrite, kReadWrite };
enum class Disposition {
  kCreateNew,         // fails with 80 when the file exists
  kCreateAlways,      // creates or truncates
  kOpenExisting,      // fails with 2 when missing
  kOpenAlways,        // opens or creates
  kTruncateExisting,  // fails with 2 when missing
};

// One open file. Move-only; closes on destruction.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens a file. `mode` applies when it is created (0600 for private files).
  // On failure the result is not open and *error (if given) holds the number.
  [[nodiscard]] static File Open(std::string_view path, Access access, Share share,
                                 Disposition disposition, int* error = nullptr,
                                 unsigned mode = 0666);
  // Opens an existing file only when it is a regular file, without ever
  // waiting: a FIFO, a socket, a device or a folder is refused (5, or the
  // system's reason when it cannot be opened at all), and a FIFO without a
  // writer does not hold the caller up. For the files a
  // backup reads; Open still takes a FIFO, through which a caller may hand
  // its lists.
  [[nodiscard]] static File OpenRegular(std::string_view path, Access access, Share share,
                                        int* error = nullptr);

  // Creates a new file for writing, owner-only (0600), failing with 80 when
  // the name exists. No sharing locks are taken: meant for a file under a
  // fresh name no other open knows of, such as a file written before it is
  // renamed into place, where they would only cost system calls.
  [[nodiscard]] static File CreatePrivate(std::string_view path, int* error = nullptr);

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();

  // Reads up to n bytes at the current position. Returns false on a system
  // error; *got is 0 at the end of the file.
  [[nodiscard]] bool Read(void* buf, size_t n, size_t* got);
  // Writes all n bytes at the current position (repeats short writes).
  [[nodiscard]] bool Write(const void* buf, size_t n);
  // Writes all n bytes at the current end of the file in one system call,
  // whatever other processes appended before (O_APPEND semantics).
  [[nodiscard]] bool Append(const void* buf, size_t n);
  [[nodiscard]] bool ReadAt(int64_t pos, void* buf, size_t n, size_t* got);
  [[nodiscard]] bool WriteAt(int64_t pos, const void* buf, size_t n);
  [[nodiscard]] bool Seek(int64_t pos);
  [[nodiscard]] bool SeekToEnd();
  [[nodiscard]] int64_t Size() const;  // -1 on failure
  [[nodiscard]] bool Truncate(int64_t size);
  [[nodiscard]] bool Sync();
  // Makes everything written to the file system holding this file durable,
  // every file's bytes and metadata, not only this file's: one call serves a
  // whole batch of files for far less than a sync of each. False when a
  // write-back anywhere on that file system failed since this file was
  // opened, whichever file it was: a caller that must know which file
  // failed then syncs each with Sync().
  [[nodiscard]] bool SyncFileSystem();
  // The file system holding the file (as GetFileInfo's volume_id), or
  // nullopt when it cannot be asked.
  [[nodiscard]] std::optional<uint64_t> VolumeId() const;
  // The open file's identity as GetFileInfo gives it for a name (volume_id,
  // file_id), or nullopt when it cannot be asked. A name whose identity
  // differs, or that is gone, no longer leads to this open file.
  [[nodiscard]] std::optional<std::pair<uint64_t, uint64_t>> Identity() const;
  // SetPermissions and SetFileTimes on the open file: no path to look up.
  [[nodiscard]] int SetPermissions(unsigned mode);
  [[nodiscard]] int SetTimes(FileTime last_access, FileTime last_write);
  // The Windows error number of the last failed operation on this file.
  [[nodiscard]] int last_error() const { return last_error_; }

 private:
  static File OpenAs(std::string_view path, Access access, Share share, Disposition disposition,
                     int* error, unsigned mode, bool regular_only);

  int fd_ = -1;
  int lock_fd_ = -1;  // holds the sharing locks of a write-only open
  int last_error_ = 0;
  bool appending_ = false;  // O_APPEND is set on fd_
};

inline constexpr uint32_t kAttributeReadOnly = 0x01;
inline constexpr uint32_t kAttributeHidden = 0x02;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeArchive = 0x20;
inline constexpr uint32_t kAttributeNormal = 0x80;
inline constexpr uint32_t kInvalidAttributes = 0xFFFFFFFF;

struct FileInfo {
  std::string name;  // last component only
  uint32_t attributes = 0;
  uint64_t size = 0;
  FileTime creation_time = 0;    // birth time where the file system reports it
  FileTime last_access_time = 0;
  FileTime last_write_time = 0;
  // Identity of the file or folder on its volume (the volume serial number
  // and file index of the Windows file information): two names with the same
  // pair are one object, as a folder reached again through a link is.
  uint64_t volume_id = 0;
  uint64_t file_id = 0;
  // Neither a regular file nor a folder: a FIFO, a socket or a device. Such
  // an item holds no data of its own to back up, and a FIFO's reader waits
  // for a writer for ever.
  bool special = false;
  // Set by enumeration: the name is a symbolic link, and the rest describes
  // what it leads to.
  bool through_link = false;
  // Set by enumeration for a name found in its folder that could not be
  // examined (access denied, a link that leads nowhere or in a circle): the
  // Windows error number; the kind, size and times are then unknown.
  int error = 0;
  bool is_directory() const { return (attributes & kAttributeDirectory) != 0; }
};

// find-first / find-next. "*" and "?" are wildcards in the last component
// only ("*.*" matches every name, as on Windows). A pattern that ends in a
// separator, a bare drive root, and a pattern whose folder is missing find
// nothing. Wildcard enumeration includes "." and "..", as on Windows.
class FindHandle {
 public:
  FindHandle() = default;
  FindHandle(FindHandle&&) noexcept;
  FindHandle& operator=(FindHandle&&) noexcept;
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle();

  // Returns false and sets *error (2, 3 or 18) when nothing matches.
  [[nodiscard]] bool First(std::string_view pattern, FileInfo* out, int* error = nullptr);
  // Returns false with error 18 (no more files) at the end. A name that
  // vanishes between the listing and its examination is passed over; one
  // that cannot be examined for another reason is returned with
  // FileInfo::error set.
  [[nodiscard]] bool Next(FileInfo* out, int* error = nullptr);
  void Close();

 private:
  bool Advance(FileInfo* out, int* error);
  void* dir_ = nullptr;  // DIR*
  std::string folder_host_;
  std::string pattern_;
  bool single_ = false;
};

// Case-sensitive wildcard match of one name ("*" any run, "?" one character).
[[nodiscard]] bool MatchesFindPattern(std::string_view pattern, std::string_view name);

// Information about one file or folder without enumerating; nullopt with
// *error set when it cannot be read.
[[nodiscard]] std::optional<FileInfo> GetFileInfo(std::string_view path, int* error = nullptr);

// The one item the path names, its last component taken literally: "*" and
// "?" are characters of a name here, never wildcards. As with
// FindHandle::First, a path that ends in a separator and a bare drive root
// find nothing (error 2).
[[nodiscard]] std::optional<FileInfo> FindOne(std::string_view path, int* error = nullptr);

// Whether the folder lies on a file system of the kernel's own objects
// (processes, devices, kernel settings) rather than of files: /proc, /sys,
// /dev and everything at or below a mount of proc, sysfs, devtmpfs, devpts,
// cgroup and their kin. Such folders are never walked for a backup: their
// entries are not data, some never end, some block when read.
[[nodiscard]] bool IsPseudoFileSystemFolder(std::string_view path);
[[nodiscard]] bool FileExists(std::string_view path);
[[nodiscard]] bool DirectoryExists(std::string_view path);

// Creates one folder. 0 on success; 183 when it exists; 3 when its parent is
// missing; 5 when access is denied. mode is 0700 for folders of account data.
[[nodiscard]] int CreateFolder(std::string_view path, unsigned mode = 0777);
// Deletes a file; 0 on success or the error number.
int DeleteFilePath(std::string_view path);
// Removes an empty folder; 0 on success or the error number.
int RemoveFolder(std::string_view path);
// Renames (replacing the target); 0 or the error number.
int MoveFilePath(std::string_view from, std::string_view to);

// True when the path itself is a symbolic link (the link is not followed).
[[nodiscard]] bool IsSymbolicLink(std::string_view path);
// What the path itself names, a link not followed: one look-up answers
// whether it is a link or a folder, its permission bits and its identity.
struct PathStatus {
  bool is_link = false;
  bool is_directory = false;
  unsigned permissions = 0;  // 0777 and the set-id and sticky bits
  uint64_t volume_id = 0;
  uint64_t file_id = 0;
};
// nullopt (with *error) when nothing can be read there.
[[nodiscard]] std::optional<PathStatus> GetPathStatus(std::string_view path, int* error = nullptr);
// The permission bits (0777 and the set-id and sticky bits) of a file or
// folder, the link itself not followed; nullopt (with *error) when it cannot
// be read.
[[nodiscard]] std::optional<unsigned> GetPermissions(std::string_view path, int* error = nullptr);
// Sets the permission bits of a file or folder. 0 or the error number.
int SetPermissions(std::string_view path, unsigned mode);
// The permissions a new file created with 0666 gets under this process's
// file-creation mask.
[[nodiscard]] unsigned DefaultFilePermissions();
// Flushes a folder's entries (a rename or a creation in it) to disk. 0 or
// the error number.
int SyncFolder(std::string_view path);

// How many files the process may hold open at once (its soft limit).
[[nodiscard]] uint64_t OpenFilesLimit();

// Free bytes available to this user on the volume of the path; nullopt
// (with *error) when the volume cannot be read.
[[nodiscard]] std::optional<uint64_t> FreeDiskSpace(std::string_view path, int* error = nullptr);

// Sets the last-access and last-write times (0 leaves one unchanged).
int SetFileTimes(std::string_view path, FileTime last_access, FileTime last_write);

// Reads a whole small file (at most max_bytes of it); nullopt when it cannot
// be opened.
[[nodiscard]] std::optional<std::string> ReadWholeFile(std::string_view path, int* error = nullptr,
                                                       size_t max_bytes = SIZE_MAX);

// Reads a text file as lines: a line ends at "\n", and one "\r" before it is
// removed. Only the first max_bytes bytes are read, so an input file of
// absurd size costs no more than that. nullopt when the file cannot be
// opened.
[[nodiscard]] std::optional<std::vector<std::string>> ReadTextLines(
    std::string_view path, int* error = nullptr, size_t max_bytes = SIZE_MAX);

// Writes a file atomically: a temporary file beside it, synced, then renamed
// over it. 0 or the error number.
int WriteFileAtomically(std::string_view path, std::string_view contents, unsigned mode = 0600);

}  // namespace nimbal::platform

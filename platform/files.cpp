/*
 * Offers Windows-style file operations on top of Linux system calls: paths pass through
 * ToHostPath, errno values become Windows numbers, and times become 100-nanosecond ticks. File
 * owns a main descriptor and sometimes a second one for locks; OpenAs opens, checks the file type,
 * takes the sharing locks and only then truncates. FindHandle walks a folder or answers for one
 * name, and fills FileInfo through the same statx conversion as GetFileInfo. Reads and writes on
 * an open File keep their failure in last_error_, while path operations return the number or store
 * it through an error pointer that may be null.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include "platform/errors.h"
#include "platform/paths.h"

namespace nimbal::platform {

// One tick is 100 nanoseconds: 1 second and 250 nanoseconds after 1970 gives the epoch constant
// plus 10000002, and the last 50 nanoseconds are dropped.
FileTime FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  return kFileTimeUnixEpoch + seconds * 10000000LL + nanoseconds / 100;
}

int64_t UnixSecondsFromFileTime(FileTime ft) {
  FileTime d = ft - kFileTimeUnixEpoch;
  // Floor division so that times before 1970 stay on the right second.
  int64_t s = d / 10000000LL;
  // Division rounds toward zero, so half a second before 1970 (-5000000 ticks) first gives 0; the
  // negative remainder moves it to -1.
  if (d % 10000000LL < 0) --s;
  return s;
}

namespace {

void SetError(int* error, int value) {
  if (error != nullptr) *error = value;
}

// A path that ToHostPath cannot map is reported as kErrorPathNotFound before any system call is
// made on it.
std::optional<std::string> Host(std::string_view path, int* error) {
  std::optional<std::string> host = ToHostPath(path);
  if (!host) SetError(error, kErrorPathNotFound);
  return host;
}

FileInfo InfoFromStatx(const std::string& name, const struct statx& sx) {
  FileInfo info;
  info.name = name;
  info.size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
  info.attributes = S_ISDIR(sx.stx_mode) ? kAttributeDirectory : kAttributeArchive;
  info.special = !S_ISDIR(sx.stx_mode) && !S_ISREG(sx.stx_mode);
  // Read-only means that nobody has a write bit: 0444 sets the attribute, 0644 does not. Whether
  // this process may write is not considered.
  if ((sx.stx_mode & 0222) == 0) info.attributes |= kAttributeReadOnly;
  if (!name.empty() && name[0] == '.' && name != "." && name != "..")
    info.attributes |= kAttributeHidden;
  info.last_write_time = FileTimeFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  info.last_access_time = FileTimeFromUnix(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  // Major number in the upper half, minor in the lower: device 8:1 becomes 0x800000001.
  // File::VolumeId and GetPathStatus use the same layout, so the ids can be compared.
  info.volume_id = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  info.file_id = sx.stx_ino;
  // Not every file system records a birth time. The returned mask says whether the field was
  // filled in; without it the write time is used.
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    info.creation_time = FileTimeFromUnix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  } else {
    info.creation_time = info.last_write_time;
  }
  return info;
}

// Links are followed, so a link is described by its target and a dangling link fails with ENOENT.
// Advance depends on that to recognise dangling links.
bool StatxPath(int dirfd, const char* path, struct statx* sx) {
  return statx(dirfd, path, AT_STATX_SYNC_AS_STAT,
               STATX_BASIC_STATS | STATX_BTIME, sx) == 0;
}

// A trailing slash would give an empty name, which is why GetFileInfo strips it first.
std::string LastComponent(const std::string& host) {
  size_t slash = host.rfind('/');
  return slash == std::string::npos ? host : host.substr(slash + 1);
}

// Sharing modes are kept with open-file-description locks on bytes far past
// any data. For each access (read, write) one byte says "an open has it" and
// one says "an open refuses to share it"; every open takes a shared lock on
// the bytes that describe it, then looks for another open's lock on the
// opposite byte. Two opens thus conflict exactly when one has an access the
// other refuses, the rule of the Windows sharing modes, while any number of
// holders or refusers coexist. Each open locks before it looks, so two
// racing opens can both fail but never both succeed. The locks go with the
// descriptor when it is closed.
constexpr off_t kHasRead = 0x7fffffffffffff00LL;
// The four offsets must stay distinct and be the same in every process that takes part, or
// conflicting opens would not see each other.
constexpr off_t kHasWrite = kHasRead + 1;
constexpr off_t kRefusesRead = kHasRead + 2;
constexpr off_t kRefusesWrite = kHasRead + 3;

// A shared lock taken without waiting. It belongs to the open file description, so two opens
// within one process also conflict with each other.
bool LockByte(int fd, off_t byte) {
  struct flock fl = {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when another open holds a lock on the byte.
bool OtherHolds(int fd, off_t byte) {
  struct flock fl = {};
  // Asks about an exclusive lock without taking it; a query for a shared lock would not be stopped
  // by the shared locks used here.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  // A failed query counts as a conflict, so the open is refused when the answer is unknown.
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

// For example, a reader with Share::kRead locks kHasRead and kRefusesWrite. A later open for
// writing locks kHasWrite, finds the other's lock on kRefusesWrite and fails.
bool TakeShareLocks(int fd, Access access, Share share) {
  bool reads = access != Access::kWrite;
  bool writes = access != Access::kRead;
  // Share names what other opens may do, so Share::kWrite refuses readers and Share::kReadWrite
  // refuses nobody.
  bool refuses_read = share == Share::kNone || share == Share::kWrite;
  bool refuses_write = share == Share::kNone || share == Share::kRead;
  // Locks taken before a failure are not released here; they end when OpenAs closes the
  // descriptor.
  if ((reads && !LockByte(fd, kHasRead)) || (writes && !LockByte(fd, kHasWrite)) ||
      (refuses_read && !LockByte(fd, kRefusesRead)) ||
      (refuses_write && !LockByte(fd, kRefusesWrite)))
    return false;
  return !((reads && OtherHolds(fd, kRefusesRead)) || (writes && OtherHolds(fd, kRefusesWrite)) ||
           (refuses_read && OtherHolds(fd, kHasRead)) ||
           (refuses_write && OtherHolds(fd, kHasWrite)));
}

}  // namespace

// ---- File ----------------------------------------------------------------

File::File(File&& other) noexcept
    : fd_(other.fd_), lock_fd_(other.lock_fd_), last_error_(other.last_error_),
      appending_(other.appending_) {
  // The source must give up both descriptors, or its destructor would close files that now belong
  // to this object.
  other.fd_ = -1;
  other.lock_fd_ = -1;
  other.appending_ = false;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Releases the file held so far, including its sharing locks, before the other's descriptors
    // are taken over.
    Close();
    fd_ = other.fd_;
    lock_fd_ = other.lock_fd_;
    last_error_ = other.last_error_;
    appending_ = other.appending_;
    other.fd_ = -1;
    other.lock_fd_ = -1;
    other.appending_ = false;
  }
  return *this;
}

File::~File() { Close(); }

// A second call does nothing, because both descriptors are -1 by then. last_error_ survives, so it
// can still be read after closing.
void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  // The flag describes the descriptor just closed; left set, Append would skip O_APPEND on a file
  // assigned later.
  appending_ = false;
}

File File::Open(std::string_view path, Access access, Share share, Disposition disposition,
                int* error, unsigned mode) {
  return OpenAs(path, access, share, disposition, error, mode, false);
}

// Refuses folders, devices, sockets and FIFOs. The mode is 0 because kOpenExisting never creates a
// file.
File File::OpenRegular(std::string_view path, Access access, Share share, int* error) {
  return OpenAs(path, access, share, Disposition::kOpenExisting, error, 0, true);
}

File File::OpenAs(std::string_view path, Access access, Share share, Disposition disposition,
                  int* error, unsigned mode, bool regular_only) {
  File f;
  std::optional<std::string> host = Host(path, error);
  if (!host) return f;
  // Non-blocking when only a regular file may open, so that a FIFO without
  // a writer is refused at once instead of holding the caller; the flag is
  // taken off again for the regular file that remains.
  int flags = O_CLOEXEC | (regular_only ? O_NONBLOCK : 0);
  switch (access) {
    case Access::kRead: flags |= O_RDONLY; break;
    case Access::kWrite: flags |= O_WRONLY; break;
    case Access::kReadWrite: flags |= O_RDWR; break;
  }
  switch (disposition) {
    case Disposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::kCreateAlways: flags |= O_CREAT; break;
    case Disposition::kOpenExisting: break;
    case Disposition::kOpenAlways: flags |= O_CREAT; break;
    case Disposition::kTruncateExisting: break;
  }
  if (access == Access::kRead &&
      (disposition == Disposition::kCreateAlways || disposition == Disposition::kTruncateExisting)) {
    // Truncation needs write access; Windows refuses it the same way.
    SetError(error, kErrorAccessDenied);
    return f;
  }
  int fd = ::open(host->c_str(), flags, mode);
  if (fd < 0) {
    int e = errno;
    // An existing file gives 80 here, where the general table would turn EEXIST into 183.
    if (e == EEXIST && disposition == Disposition::kCreateNew) {
      SetError(error, kErrorFileExists);
    } else if (e == ENOENT) {
      // A missing parent folder is "path not found", a missing file "file not found".
      std::string parent = host->substr(0, host->rfind('/') == 0 ? 1 : host->rfind('/'));
      // For /x the last slash is at position 0 and the parent is /; for /a/x it is /a.
      struct stat st;
      SetError(error, (::stat(parent.c_str(), &st) == 0) ? kErrorFileNotFound : kErrorPathNotFound);
    } else {
      SetError(error, WinErrorFromErrno(e));
    }
    return f;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(fd);
    SetError(error, WinErrorFromErrno(e));
    return f;
  }
  // Linux lets a folder be opened for reading, so the refusal has to happen after the open.
  if (S_ISDIR(st.st_mode) || (regular_only && !S_ISREG(st.st_mode))) {
    ::close(fd);
    SetError(error, kErrorAccessDenied);
    return f;
  }
  if (regular_only && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    SetError(error, WinErrorFromErrno(e));
    return f;
  }
  // Read locks need a readable descriptor; a write-only open keeps its
  // locks on a second, read-only descriptor of the same file.
  int lock_fd = fd;
  if (access == Access::kWrite) {
    // Going through /proc/self/fd reaches the file that is already open, even if its path has been
    // renamed or replaced since.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    lock_fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (lock_fd >= 0 && !TakeShareLocks(lock_fd, access, share)) {
    if (lock_fd != fd) ::close(lock_fd);
    ::close(fd);
    SetError(error, kErrorSharingViolation);
    return f;
  }
  // From here f owns the lock descriptor, so the truncation failure below closes only fd and
  // leaves the other to the returned File.
  if (lock_fd != fd) f.lock_fd_ = lock_fd;
  if (disposition == Disposition::kCreateAlways || disposition == Disposition::kTruncateExisting) {
    // Truncate only once the sharing check has passed, so a refused open
    // never destroys another process's file.
    if (::ftruncate(fd, 0) != 0) {
      int e = errno;
      ::close(fd);
      SetError(error, WinErrorFromErrno(e));
      return f;
    }
  }
  // Set last, so every earlier return hands back a File without a main descriptor.
  f.fd_ = fd;
  SetError(error, 0);
  return f;
}

// Creates a new file that only its owner may read or write. O_EXCL refuses an existing name, even
// a dangling link. No sharing locks are taken, so this open does not make others fail.
File File::CreatePrivate(std::string_view path, int* error) {
  File f;
  std::optional<std::string> host = Host(path, error);
  if (!host) return f;
  int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    if (e == EEXIST) {
      SetError(error, kErrorFileExists);
    } else if (e == ENOENT) {
      // With O_CREAT a missing file is no error, so ENOENT points to the folder.
      SetError(error, kErrorPathNotFound);
    } else {
      SetError(error, WinErrorFromErrno(e));
    }
    return f;
  }
  f.fd_ = fd;
  SetError(error, 0);
  return f;
}

// Makes one successful read call, which may deliver fewer bytes than asked for. For n above 0,
// true with *got at 0 means end of file.
bool File::Read(void* buf, size_t n, size_t* got) {
  *got = 0;
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) {
      *got = static_cast<size_t>(r);
      return true;
    }
    // A signal arrived before any data was transferred; the call is simply repeated.
    if (errno == EINTR) continue;
    last_error_ = WinErrorFromErrno(errno);
    return false;
  }
}

// Repeats after short writes: if 4 of 10 bytes are accepted, the next call passes the remaining 6.
// After a failure, the part already written stays in the file.
bool File::Write(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      last_error_ = WinErrorFromErrno(errno);
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The flag stays on the descriptor, so later calls of Write on this File also go to the end,
// whatever Seek did before.
bool File::Append(const void* buf, size_t n) {
  // O_APPEND makes the kernel place every write at the current end, so lines
  // of two processes never overwrite each other.
  // Logs append line after line: the flag is set once per open file.
  if (!appending_) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ((flags & O_APPEND) == 0 && ::fcntl(fd_, F_SETFL, flags | O_APPEND) != 0)) {
      last_error_ = WinErrorFromErrno(errno);
      return false;
    }
    appending_ = true;
  }
  return Write(buf, n);
}

// Reads at a given offset without moving the file position. Unlike Read it goes on until the
// buffer is full, so true with *got below n means the file ended.
bool File::ReadAt(int64_t pos, void* buf, size_t n, size_t* got) {
  *got = 0;
  char* p = static_cast<char*>(buf);
  while (*got < n) {
    ssize_t r = ::pread(fd_, p + *got, n - *got, pos + static_cast<int64_t>(*got));
    if (r < 0) {
      if (errno == EINTR) continue;
      last_error_ = WinErrorFromErrno(errno);
      return false;
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return true;
}

// Leaves the file position alone and continues after short writes. A failure can leave the first
// part written.
bool File::WriteAt(int64_t pos, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd_, p + done, n - done, pos + static_cast<int64_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      last_error_ = WinErrorFromErrno(errno);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

// A position past the end is accepted; a later write there leaves a gap that reads as zeros.
bool File::Seek(int64_t pos) {
  if (::lseek(fd_, pos, SEEK_SET) < 0) {
    last_error_ = WinErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool File::SeekToEnd() {
  if (::lseek(fd_, 0, SEEK_END) < 0) {
    last_error_ = WinErrorFromErrno(errno);
    return false;
  }
  return true;
}

// Returns -1 on failure and, being const, leaves last_error_ as it was.
int64_t File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

// A larger size extends the file with zeros. The file position is not moved.
bool File::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) {
    last_error_ = WinErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool File::Sync() {
  if (::fsync(fd_) != 0) {
    last_error_ = WinErrorFromErrno(errno);
    return false;
  }
  return true;
}

// Flushes the whole file system that holds this file, so it can take far longer than Sync.
bool File::SyncFileSystem() {
  if (::syncfs(fd_) != 0) {
    last_error_ = WinErrorFromErrno(errno);
    return false;
  }
  return true;
}

std::optional<uint64_t> File::VolumeId() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return (static_cast<uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev);
}

// Inode numbers are unique only within one device, so both parts are needed. Two hard links to one
// file compare equal.
std::optional<std::pair<uint64_t, uint64_t>> File::Identity() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return std::pair<uint64_t, uint64_t>(
      (static_cast<uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev),
      static_cast<uint64_t>(st.st_ino));
}

// ---- Enumeration -----------------------------------------------------------

bool MatchesFindPattern(std::string_view pattern, std::string_view name) {
  // As on Windows, "*.*" also matches names without a dot, which the loop below would reject.
  if (pattern == "*" || pattern == "*.*") return true;
  // Iterative glob with backtracking to the last "*".
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    // Compares bytes, with case mattering; "?" stands for one byte, so a character of two UTF-8
    // bytes needs two of them.
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more byte and tries again. For "a*bc" against "abbc", the star
      // first takes nothing and fails at the second b; it then takes one b and the rest matches.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern text left over means the name ended too early: "a?" does not match "a".
  return p == pattern.size();
}

FindHandle::FindHandle(FindHandle&& o) noexcept
    : dir_(o.dir_), folder_host_(std::move(o.folder_host_)), pattern_(std::move(o.pattern_)),
      single_(o.single_) {
  // Only one object may close the folder stream, so the source lets go of it.
  o.dir_ = nullptr;
}

FindHandle& FindHandle::operator=(FindHandle&& o) noexcept {
  if (this != &o) {
    Close();
    dir_ = o.dir_;
    folder_host_ = std::move(o.folder_host_);
    pattern_ = std::move(o.pattern_);
    single_ = o.single_;
    o.dir_ = nullptr;
  }
  return *this;
}

FindHandle::~FindHandle() { Close(); }

void FindHandle::Close() {
  if (dir_ != nullptr) {
    ::closedir(static_cast<DIR*>(dir_));
    dir_ = nullptr;
  }
}

bool FindHandle::First(std::string_view pattern, FileInfo* out, int* error) {
  // A handle can be used again; a search still running is ended first.
  Close();
  if (pattern.empty() || IsDriveRoot(pattern) || pattern.back() == '\\' || pattern.back() == '/') {
    SetError(error, kErrorFileNotFound);
    return false;
  }
  std::optional<std::string> host = Host(pattern, error);
  if (!host) return false;
  size_t slash = host->rfind('/');
  std::string folder = slash == 0 ? "/" : host->substr(0, slash);
  std::string last = host->substr(slash + 1);
  if (last.empty()) {
    SetError(error, kErrorFileNotFound);
    return false;
  }
  // Without wildcards the folder is not opened: one statx answers, and single_ makes Next report
  // the end. Links are followed here, and through_link is not filled in from the entry.
  if (last.find_first_of("*?") == std::string::npos) {
    struct statx sx;
    if (!StatxPath(AT_FDCWD, host->c_str(), &sx)) {
      int e = errno;
      SetError(error, e == ENOENT ? kErrorFileNotFound : WinErrorFromErrno(e));
      return false;
    }
    *out = InfoFromStatx(last, sx);
    single_ = true;
    SetError(error, 0);
    return true;
  }
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    int e = errno;
    SetError(error, e == ENOENT ? kErrorPathNotFound : WinErrorFromErrno(e));
    return false;
  }
  dir_ = d;
  folder_host_ = folder;
  pattern_ = last;
  single_ = false;
  // No match and a read error both end as kErrorFileNotFound, replacing the number that Advance
  // stored.
  if (!Advance(out, error)) {
    Close();
    SetError(error, kErrorFileNotFound);
    return false;
  }
  return true;
}

// Reports kErrorNoMoreFiles after a single-name search, after Close and on a handle without a
// folder.
bool FindHandle::Next(FileInfo* out, int* error) {
  if (single_ || dir_ == nullptr) {
    SetError(error, kErrorNoMoreFiles);
    return false;
  }
  return Advance(out, error);
}

bool FindHandle::Advance(FileInfo* out, int* error) {
  DIR* d = static_cast<DIR*>(dir_);
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      SetError(error, errno == 0 ? kErrorNoMoreFiles : WinErrorFromErrno(errno));
      return false;
    }
    std::string_view name(ent->d_name);
    // The entries "." and ".." are not filtered out, so a caller that descends into folders has to
    // skip them.
    if (!MatchesFindPattern(pattern_, name)) continue;
    bool link = ent->d_type == DT_LNK;
    // Some file systems do not report the entry type, so it is looked up without following the
    // link.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat ls;
      link = ::fstatat(::dirfd(d), ent->d_name, &ls, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(ls.st_mode);
    }
    struct statx sx;
    if (StatxPath(::dirfd(d), ent->d_name, &sx)) {
      *out = InfoFromStatx(std::string(name), sx);
    } else {
      const int e = errno;
      // ENOENT has two meanings here: a plain entry is gone and is skipped, while a dangling link
      // is still in the folder and is returned with its error.
      if (e == ENOENT && !link) continue;  // vanished meanwhile
      // Still there, but not to be examined: the caller decides what the
      // user is told about it.
      *out = FileInfo();
      out->name = std::string(name);
      out->error = e == ENOENT ? kErrorFileNotFound : WinErrorFromErrno(e);
    }
    // Set after *out has been replaced as a whole, or it would be lost. The call succeeds even
    // when out->error is set, so callers must check that field.
    out->through_link = link;
    SetError(error, 0);
    return true;
  }
}

// ---- Single files and folders ---------------------------------------------

std::optional<FileInfo> GetFileInfo(std::string_view path, int* error) {
  std::optional<std::string> host = Host(path, error);
  if (!host) return std::nullopt;
  struct statx sx;
  if (!StatxPath(AT_FDCWD, host->c_str(), &sx)) {
    int e = errno;
    SetError(error, e == ENOENT ? kErrorFileNotFound : WinErrorFromErrno(e));
    return std::nullopt;
  }
  SetError(error, 0);
  // Turns /home/ into /home so that the name is "home"; the root keeps its slash and gets an empty
  // name.
  std::string h = *host;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return InfoFromStatx(LastComponent(h), sx);
}

// Refuses roots and trailing separators, which GetFileInfo accepts, and does not expand wildcards.
std::optional<FileInfo> FindOne(std::string_view path, int* error) {
  if (path.empty() || path.back() == '\\' || path.back() == '/' || IsDriveRoot(path)) {
    SetError(error, kErrorFileNotFound);
    return std::nullopt;
  }
  return GetFileInfo(path, error);
}

namespace {

// Host path text as the mount table writes it: blanks, tabs, new lines and
// backslashes as three octal digits after a backslash.
std::string UnescapeMountPath(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      // For a blank written as \040 this gives 0 * 64 + 4 * 8 + 0 = 32.
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The mount points of kernel-object file systems, read once per process.
const std::vector<std::string>& PseudoMountPoints() {
  // The initialiser runs once, even with several threads, so file systems mounted later are not
  // noticed.
  static const std::vector<std::string> points = [] {
    // The transparent comparison allows lookups by string_view without building a string.
    static const std::set<std::string, std::less<>> kTypes = {
        "proc",    "sysfs",      "devtmpfs", "devpts",  "cgroup",    "cgroup2",
        "debugfs", "tracefs",    "securityfs", "pstore", "bpf",      "configfs",
        "fusectl", "mqueue",     "hugetlbfs", "efivarfs", "binfmt_misc", "rpc_pipefs",
        "nsfs"};
    // These three are kept even when the mount table cannot be read.
    std::vector<std::string> out = {"/proc", "/sys", "/dev"};
    std::optional<std::string> table = ReadWholeFile("/proc/self/mountinfo");
    if (!table) return out;
    size_t start = 0;
    while (start < table->size()) {
      size_t end = table->find('\n', start);
      if (end == std::string::npos) end = table->size();
      std::string_view line(table->data() + start, end - start);
      start = end + 1;
      // id parent major:minor root mount-point options... - type source options
      std::vector<std::string_view> fields;
      size_t pos = 0;
      while (pos < line.size() && fields.size() < 5) {
        size_t blank = line.find(' ', pos);
        if (blank == std::string_view::npos) blank = line.size();
        fields.push_back(line.substr(pos, blank - pos));
        pos = blank + 1;
      }
      // The number of optional fields varies, so the type is found by the separator instead of by
      // counting. In "22 1 0:21 / /proc rw - proc proc rw" the mount point is the fifth field and
      // the type follows " - ".
      size_t dash = line.find(" - ");
      if (fields.size() < 5 || dash == std::string_view::npos) continue;
      std::string_view type = line.substr(dash + 3);
      type = type.substr(0, type.find(' '));
      if (kTypes.count(type) != 0) out.push_back(UnescapeMountPath(fields[4]));
    }
    return out;
  }();
  return points;
}

}  // namespace

// Compares path text only: a link that leads into such a folder is not resolved. A path that
// cannot be mapped gives false.
bool IsPseudoFileSystemFolder(std::string_view path) {
  std::optional<std::string> host = ToHostPath(path);
  if (!host) return false;
  std::string h = *host;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  for (const std::string& point : PseudoMountPoints()) {
    if (point == "/") continue;  // a root of such a kind would hide every file
    // The slash check makes /proc/1 match /proc but keeps /process out.
    if (h == point || (h.size() > point.size() && h.compare(0, point.size(), point) == 0 &&
                       h[point.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Follows links and counts devices and FIFOs as files. False can also mean that the path could not
// be examined.
bool FileExists(std::string_view path) {
  std::optional<FileInfo> info = GetFileInfo(path);
  return info && !info->is_directory();
}

bool DirectoryExists(std::string_view path) {
  std::optional<FileInfo> info = GetFileInfo(path);
  return info && info->is_directory();
}

int CreateFolder(std::string_view path, unsigned mode) {
  int error = 0;
  std::optional<std::string> host = Host(path, &error);
  if (!host) return error;
  if (::mkdir(host->c_str(), mode) == 0) return 0;
  int e = errno;
  if (e == EEXIST) return kErrorAlreadyExists;
  // The table would give 2 for ENOENT; for a new folder it is the parent that is missing, hence 3.
  if (e == ENOENT || e == ENOTDIR) return kErrorPathNotFound;
  return WinErrorFromErrno(e);
}

int DeleteFilePath(std::string_view path) {
  int error = 0;
  std::optional<std::string> host = Host(path, &error);
  if (!host) return error;
  struct stat st;
  // lstat looks at the link itself, so a link to a folder is removed by unlink and its target
  // stays.
  if (::lstat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  if (::unlink(host->c_str()) == 0) return 0;
  return WinErrorFromErrno(errno);
}

int RemoveFolder(std::string_view path) {
  int error = 0;
  std::optional<std::string> host = Host(path, &error);
  if (!host) return error;
  if (::rmdir(host->c_str()) == 0) return 0;
  int e = errno;
  // The path exists but is no folder, so the result is 267 instead of the table's 3. A folder with
  // contents gives 145 through the table.
  if (e == ENOTDIR) return kErrorDirectory;
  return WinErrorFromErrno(e);
}

int MoveFilePath(std::string_view from, std::string_view to) {
  int error = 0;
  std::optional<std::string> a = Host(from, &error);
  if (!a) return error;
  std::optional<std::string> b = Host(to, &error);
  if (!b) return error;
  // An existing target file is replaced. rename does not cross file systems; that case comes back
  // as kErrorNotSupported.
  if (::rename(a->c_str(), b->c_str()) == 0) return 0;
  return WinErrorFromErrno(errno);
}

bool IsSymbolicLink(std::string_view path) {
  std::optional<std::string> host = Host(path, nullptr);
  if (!host) return false;
  struct stat st;
  return ::lstat(host->c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Describes a link itself, unlike GetFileInfo, which describes its target.
std::optional<PathStatus> GetPathStatus(std::string_view path, int* error) {
  std::optional<std::string> host = Host(path, error);
  if (!host) return std::nullopt;
  struct stat st;
  if (::lstat(host->c_str(), &st) != 0) {
    int e = errno;
    SetError(error, e == ENOENT ? kErrorFileNotFound : WinErrorFromErrno(e));
    return std::nullopt;
  }
  SetError(error, 0);
  PathStatus status;
  status.is_link = S_ISLNK(st.st_mode);
  status.is_directory = S_ISDIR(st.st_mode);
  // Keeps the setuid, setgid and sticky bits along with the nine access bits and drops the file
  // type.
  status.permissions = static_cast<unsigned>(st.st_mode & 07777);
  status.volume_id = (static_cast<uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev);
  status.file_id = static_cast<uint64_t>(st.st_ino);
  return status;
}

std::optional<unsigned> GetPermissions(std::string_view path, int* error) {
  std::optional<PathStatus> status = GetPathStatus(path, error);
  if (!status) return std::nullopt;
  return status->permissions;
}

int SetPermissions(std::string_view path, unsigned mode) {
  int error = 0;
  std::optional<std::string> host = Host(path, &error);
  if (!host) return error;
  // chmod follows a link and changes its target.
  if (::chmod(host->c_str(), static_cast<mode_t>(mode & 07777)) == 0) return 0;
  return WinErrorFromErrno(errno);
}

unsigned DefaultFilePermissions() {
  // The mask can only be read by setting it; it is put back at once.
  mode_t mask = ::umask(022);
  ::umask(mask);
  // With a mask of 022 this gives 0644.
  return 0666u & ~static_cast<unsigned>(mask);
}

// Writes the folder's entries to disk, so that files created, renamed or removed in it stay so
// after a crash. A path that is no folder fails at the open.
int SyncFolder(std::string_view path) {
  int error = 0;
  std::optional<std::string> host = Host(path, &error);
  if (!host) return error;
  int fd = ::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return WinErrorFromErrno(errno);
  int result = ::fsync(fd) == 0 ? 0 : WinErrorFromErrno(errno);
  ::close(fd);
  return result;
}

// Returns the soft limit, the one that makes open fail; 1024 is used when it cannot be read.
uint64_t OpenFilesLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

std::optional<uint64_t> FreeDiskSpace(std::string_view path, int* error) {
  std::optional<std::string> host = Host(path, error);
  if (!host) return std::nullopt;
  struct statvfs vfs;
  if (::statvfs(host->c_str(), &vfs) != 0) {
    SetError(error, WinErrorFromErrno(errno));
    return std::nullopt;
  }
  SetError(error, 0);
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

namespace {

// A time of SetFileTimes as utimensat wants it; 0 leaves the time as it is.
struct timespec UnixTimeOf(FileTime ft) {
  struct timespec t = {};
  if (ft == 0) {
    // The kernel looks only at tv_nsec for this marker and ignores the seconds.
    t.tv_nsec = UTIME_OMIT;
    return t;
  }
  FileTime d = ft - kFileTimeUnixEpoch;
  int64_t sec = d / 10000000LL;
  int64_t rem = d % 10000000LL;
  // tv_nsec may not be negative, so one second is borrowed: one tick before 1970 becomes -1 second
  // and 999999900 nanoseconds.
  if (rem < 0) {
    rem += 10000000LL;
    --sec;
  }
  t.tv_sec = sec;
  t.tv_nsec = rem * 100;
  return t;
}

}  // namespace

int SetFileTimes(std::string_view path, FileTime last_access, FileTime last_write) {
  int error = 0;
  std::optional<std::string> host = Host(path, &error);
  if (!host) return error;
  // The order is fixed by the system call: access time first, then write time.
  struct timespec ts[2] = {UnixTimeOf(last_access), UnixTimeOf(last_write)};
  if (::utimensat(AT_FDCWD, host->c_str(), ts, 0) == 0) return 0;
  return WinErrorFromErrno(errno);
}

int File::SetTimes(FileTime last_access, FileTime last_write) {
  struct timespec ts[2] = {UnixTimeOf(last_access), UnixTimeOf(last_write)};
  if (::futimens(fd_, ts) == 0) return 0;
  return WinErrorFromErrno(errno);
}

int File::SetPermissions(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) == 0) return 0;
  return WinErrorFromErrno(errno);
}

std::optional<std::string> ReadWholeFile(std::string_view path, int* error, size_t max_bytes) {
  // Refuses nothing to others, so it conflicts only with an open that refuses readers.
  File f = File::Open(path, Access::kRead, Share::kReadWrite, Disposition::kOpenExisting, error);
  if (!f.is_open()) return std::nullopt;
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    size_t got = 0;
    // At max_bytes reading stops without an error, so a longer file is cut. With a limit of
    // 100000, a full first read of 65536 leaves 34464 to ask for.
    size_t want = std::min(sizeof(buf), max_bytes - out.size());
    if (!f.Read(buf, want, &got)) {
      SetError(error, f.last_error());
      return std::nullopt;
    }
    // Reading goes on to the real end instead of relying on the file size, which files under /proc
    // report as 0.
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

std::optional<std::vector<std::string>> ReadTextLines(std::string_view path, int* error,
                                                      size_t max_bytes) {
  std::optional<std::string> text = ReadWholeFile(path, error, max_bytes);
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    bool last = end == std::string::npos;
    if (last) end = text->size();
    size_t len = end - start;
    // Only a line ended by a newline loses its carriage return: "a\r\nb\r" gives "a" and "b\r". A
    // final newline adds no empty line.
    if (!last && len > 0 && (*text)[end - 1] == '\r') --len;
    lines.emplace_back(*text, start, len);
    start = end + 1;
  }
  return lines;
}

// Writes a temporary file next to the target, syncs it and renames it over the target, so readers
// see either the old contents or the new ones. Failures after the temporary file is created remove
// it again.
int WriteFileAtomically(std::string_view path, std::string_view contents, unsigned mode) {
  int error = 0;
  std::optional<std::string> host = Host(path, &error);
  if (!host) return error;
  std::random_device rd;
  char suffix[32];
  std::snprintf(suffix, sizeof(suffix), ".tmp%08x", rd());
  std::string tmp = *host + suffix;
  // O_EXCL refuses a name already in use; the error is returned and no other suffix is tried.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return WinErrorFromErrno(errno);
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return WinErrorFromErrno(e);
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // The data must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  int sync_error = ::fsync(fd) == 0 ? 0 : errno;
  // close can report a late write error too; the first error is the one kept.
  if (::close(fd) != 0 && sync_error == 0) sync_error = errno;
  if (sync_error != 0) {
    ::unlink(tmp.c_str());
    return WinErrorFromErrno(sync_error);
  }
  // A link at the target path is itself replaced, not the file it points to. The folder is not
  // synced here; SyncFolder does that.
  if (::rename(tmp.c_str(), host->c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return WinErrorFromErrno(e);
  }
  return 0;
}

}  // namespace nimbal::platform

// Loaded into a server with LD_PRELOAD, this records every change the
// process makes below one folder, in the order the changes took effect:
// the files and folders it opens, the bytes it writes (with their offsets),
// size changes, syncs of files and folders, renames, removals and new
// folders. tests/chaos/power_loss.py builds from such a record the states a
// power loss at a chosen moment could leave behind.
//
// NIMBAL_POWERLOSS_ROOT  the folder whose files are recorded
// NIMBAL_POWERLOSS_LOG   the record, appended to
//
// Record: a fixed header (struct Record) followed by the first path, the
// second path and the data, each of the length the header gives. Paths are
// relative to the root. One mutex orders the calls and their records.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum {
  kOpen = 1,      // fd, flags, path; is_dir in offset
  kWrite = 2,     // fd, offset, data
  kTruncate = 3,  // fd, offset = new size
  kSync = 4,      // fd (file data and size, or a folder's entries)
  kClose = 5,     // fd
  kRename = 6,    // path, path2
  kUnlink = 7,    // path
  kMkdir = 8,     // path
  kRmdir = 9,     // path
};

struct Record {
  uint32_t type;
  int32_t pid;
  int32_t fd;
  int32_t flags;
  int64_t offset;
  int64_t length;
  uint32_t path_length;
  uint32_t path2_length;
};

#define kMaxFd 65536

static pthread_mutex_t g_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static int g_log = -1;
static char g_root[PATH_MAX];
static size_t g_root_length;
// Files and folders below the root that are open, with their inode, so
// that a number reused by a socket or a file opened elsewhere is not taken
// for them.
static ino_t g_tracked[kMaxFd];
static char g_is_tracked[kMaxFd];

#define REAL(name) static __typeof__(name)* real_##name
REAL(open);
REAL(open64);
REAL(openat);
REAL(openat64);
REAL(creat);
REAL(write);
REAL(pwrite);
REAL(pwrite64);
REAL(writev);
REAL(pwritev);
REAL(ftruncate);
REAL(ftruncate64);
REAL(fsync);
REAL(fdatasync);
REAL(close);
REAL(rename);
REAL(renameat);
REAL(renameat2);
REAL(unlink);
REAL(unlinkat);
REAL(mkdir);
REAL(mkdirat);
REAL(rmdir);

static void Resolve(void) {
#define LOAD(name) real_##name = (__typeof__(real_##name))dlsym(RTLD_NEXT, #name)
  LOAD(open);
  LOAD(open64);
  LOAD(openat);
  LOAD(openat64);
  LOAD(creat);
  LOAD(write);
  LOAD(pwrite);
  LOAD(pwrite64);
  LOAD(writev);
  LOAD(pwritev);
  LOAD(ftruncate);
  LOAD(ftruncate64);
  LOAD(fsync);
  LOAD(fdatasync);
  LOAD(close);
  LOAD(rename);
  LOAD(renameat);
  LOAD(renameat2);
  LOAD(unlink);
  LOAD(unlinkat);
  LOAD(mkdir);
  LOAD(mkdirat);
  LOAD(rmdir);
#undef LOAD
}

__attribute__((constructor)) static void Init(void) {
  Resolve();
  const char* root = getenv("NIMBAL_POWERLOSS_ROOT");
  const char* log = getenv("NIMBAL_POWERLOSS_LOG");
  if (!root || !log || !realpath(root, g_root)) return;
  g_root_length = strlen(g_root);
  g_log = (int)syscall(SYS_open, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_log < 0) {
    fprintf(stderr, "powerloss recorder: cannot open %s\n", log);
    abort();
  }
}

static void WriteAll(const void* data, size_t n) {
  const char* p = (const char*)data;
  while (n > 0) {
    ssize_t w = syscall(SYS_write, g_log, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) abort();  // a record with a gap would build wrong states
    p += w;
    n -= (size_t)w;
  }
}

static void Emit(uint32_t type, int fd, int flags, int64_t offset, const char* path,
                 const char* path2, const struct iovec* data, int data_count, int64_t length) {
  struct Record r;
  memset(&r, 0, sizeof r);
  r.type = type;
  r.pid = (int32_t)getpid();
  r.fd = fd;
  r.flags = flags;
  r.offset = offset;
  r.length = length;
  r.path_length = path ? (uint32_t)strlen(path) : 0;
  r.path2_length = path2 ? (uint32_t)strlen(path2) : 0;
  int saved = errno;
  WriteAll(&r, sizeof r);
  if (path) WriteAll(path, r.path_length);
  if (path2) WriteAll(path2, r.path2_length);
  int64_t left = length;
  for (int i = 0; i < data_count && left > 0; ++i) {
    size_t n = data[i].iov_len < (size_t)left ? data[i].iov_len : (size_t)left;
    WriteAll(data[i].iov_base, n);
    left -= (int64_t)n;
  }
  errno = saved;
}

// The absolute form of `path` (relative to `dirfd`), without "." and ".."
// components; returns what lies below the root, or NULL outside it.
static const char* BelowRoot(int dirfd, const char* path, char* out) {
  char joined[2 * PATH_MAX];
  if (!path) return NULL;
  if (path[0] == '/') {
    snprintf(joined, sizeof joined, "%s", path);
  } else {
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
      if (!getcwd(base, sizeof base)) return NULL;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      ssize_t n = readlink(link, base, sizeof base - 1);
      if (n < 0) return NULL;
      base[n] = '\0';
    }
    snprintf(joined, sizeof joined, "%s/%s", base, path);
  }
  // Lexical clean-up: the server names its files plainly.
  char clean[2 * PATH_MAX];
  size_t len = 0;
  const char* p = joined;
  while (*p) {
    while (*p == '/') ++p;
    if (!*p) break;
    const char* end = strchr(p, '/');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (n == 1 && p[0] == '.') {
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (len > 0 && clean[len - 1] != '/') --len;
      if (len > 0) --len;
    } else {
      clean[len++] = '/';
      memcpy(clean + len, p, n);
      len += n;
    }
    p += n;
  }
  clean[len] = '\0';
  if (len == 0) return NULL;
  if (strncmp(clean, g_root, g_root_length) != 0) return NULL;
  if (clean[g_root_length] == '\0') {
    strcpy(out, ".");
    return out;
  }
  if (clean[g_root_length] != '/') return NULL;
  snprintf(out, PATH_MAX, "%s", clean + g_root_length + 1);
  return out;
}

// Calls may come before the constructor has run (from other libraries'
// constructors).
static void Ready(void) {
  if (!real_close) Resolve();
}

// Unlocked look-up for the calls on other descriptors (sockets above all,
// whose writes may block): only a descriptor this process opened below the
// root can be marked, and it is marked before its number is handed out.
static int MaybeTracked(int fd) {
  return g_log >= 0 && fd >= 0 && fd < kMaxFd && g_is_tracked[fd];
}

static int Tracked(int fd) {
  if (fd < 0 || fd >= kMaxFd || !g_is_tracked[fd]) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_ino != g_tracked[fd]) {
    g_is_tracked[fd] = 0;
    return 0;
  }
  return 1;
}

static int Opened(int dirfd, const char* path, int flags, int fd) {
  char rel[PATH_MAX];
  if (fd < 0 || g_log < 0 || fd >= kMaxFd || !BelowRoot(dirfd, path, rel)) return fd;
  struct stat st;
  if (fstat(fd, &st) != 0) return fd;
  g_tracked[fd] = st.st_ino;
  g_is_tracked[fd] = 1;
  Emit(kOpen, fd, flags, S_ISDIR(st.st_mode) ? 1 : 0, rel, NULL, NULL, 0, 0);
  return fd;
}

#define LOCKED(expr)                  \
  ({                                  \
    pthread_mutex_lock(&g_mutex);     \
    __typeof__(expr) _r = (expr);     \
    pthread_mutex_unlock(&g_mutex);   \
    _r;                               \
  })

static int OpenAt(int (*real)(int, const char*, int, ...), int dirfd, const char* path,
                  int flags, mode_t mode) {
  Ready();
  pthread_mutex_lock(&g_mutex);
  int fd = real(dirfd, path, flags, mode);
  Opened(dirfd, path, flags, fd);
  pthread_mutex_unlock(&g_mutex);
  return fd;
}

static mode_t ModeArg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  Ready();
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenAt(real_openat, AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  Ready();
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenAt(real_openat64, AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  Ready();
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenAt(real_openat, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  Ready();
  va_list ap;
  va_start(ap, flags);
  mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  return OpenAt(real_openat64, dirfd, path, flags, mode);
}

int __open_2(const char* path, int flags) {
  Ready();
  return OpenAt(real_openat, AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) {
  Ready();
  return OpenAt(real_openat64, AT_FDCWD, path, flags, 0);
}

int creat(const char* path, mode_t mode) {
  Ready();
  return OpenAt(real_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

static void Wrote(int fd, int64_t offset, const struct iovec* iov, int count, ssize_t n) {
  if (n > 0 && g_log >= 0 && Tracked(fd)) Emit(kWrite, fd, 0, offset, NULL, NULL, iov, count, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
  Ready();
  if (!MaybeTracked(fd)) return real_write(fd, buf, n);
  pthread_mutex_lock(&g_mutex);
  ssize_t r = real_write(fd, buf, n);
  if (r > 0 && g_log >= 0 && Tracked(fd)) {
    struct iovec v = {(void*)buf, (size_t)r};
    off_t end = lseek(fd, 0, SEEK_CUR);
    Wrote(fd, (int64_t)end - r, &v, 1, r);
  }
  pthread_mutex_unlock(&g_mutex);
  return r;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  Ready();
  if (!MaybeTracked(fd)) return real_pwrite(fd, buf, n, offset);
  pthread_mutex_lock(&g_mutex);
  ssize_t r = real_pwrite(fd, buf, n, offset);
  struct iovec v = {(void*)buf, n};
  Wrote(fd, offset, &v, 1, r);
  pthread_mutex_unlock(&g_mutex);
  return r;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t offset) {
  Ready();
  if (!MaybeTracked(fd)) return real_pwrite64(fd, buf, n, offset);
  pthread_mutex_lock(&g_mutex);
  ssize_t r = real_pwrite64(fd, buf, n, offset);
  struct iovec v = {(void*)buf, n};
  Wrote(fd, offset, &v, 1, r);
  pthread_mutex_unlock(&g_mutex);
  return r;
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  Ready();
  if (!MaybeTracked(fd)) return real_writev(fd, iov, count);
  pthread_mutex_lock(&g_mutex);
  ssize_t r = real_writev(fd, iov, count);
  if (r > 0 && g_log >= 0 && Tracked(fd)) {
    off_t end = lseek(fd, 0, SEEK_CUR);
    Wrote(fd, (int64_t)end - r, iov, count, r);
  }
  pthread_mutex_unlock(&g_mutex);
  return r;
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  Ready();
  if (!MaybeTracked(fd)) return real_pwritev(fd, iov, count, offset);
  pthread_mutex_lock(&g_mutex);
  ssize_t r = real_pwritev(fd, iov, count, offset);
  Wrote(fd, offset, iov, count, r);
  pthread_mutex_unlock(&g_mutex);
  return r;
}

static int Truncated(int fd, int64_t size, int r) {
  if (r == 0 && g_log >= 0 && Tracked(fd)) Emit(kTruncate, fd, 0, size, NULL, NULL, NULL, 0, 0);
  return r;
}

int ftruncate(int fd, off_t size) {
  Ready();
  if (!MaybeTracked(fd)) return real_ftruncate(fd, size);
  return LOCKED(Truncated(fd, size, real_ftruncate(fd, size)));
}

int ftruncate64(int fd, off64_t size) {
  Ready();
  if (!MaybeTracked(fd)) return real_ftruncate64(fd, size);
  return LOCKED(Truncated(fd, size, real_ftruncate64(fd, size)));
}

static int Synced(int fd, int r) {
  if (r == 0 && g_log >= 0 && Tracked(fd)) Emit(kSync, fd, 0, 0, NULL, NULL, NULL, 0, 0);
  return r;
}

int fsync(int fd) {
  Ready();
  if (!MaybeTracked(fd)) return real_fsync(fd);
  return LOCKED(Synced(fd, real_fsync(fd)));
}

int fdatasync(int fd) {
  Ready();
  if (!MaybeTracked(fd)) return real_fdatasync(fd);
  return LOCKED(Synced(fd, real_fdatasync(fd)));
}

int close(int fd) {
  Ready();
  if (!MaybeTracked(fd)) return real_close(fd);
  pthread_mutex_lock(&g_mutex);
  int tracked = g_log >= 0 && fd >= 0 && fd < kMaxFd && g_is_tracked[fd];
  if (tracked) {
    g_is_tracked[fd] = 0;
    Emit(kClose, fd, 0, 0, NULL, NULL, NULL, 0, 0);
  }
  int r = real_close(fd);
  pthread_mutex_unlock(&g_mutex);
  return r;
}

static int Renamed(int olddir, const char* from, int newdir, const char* to, int r) {
  char a[PATH_MAX], b[PATH_MAX];
  if (r != 0 || g_log < 0) return r;
  const char* ra = BelowRoot(olddir, from, a);
  const char* rb = BelowRoot(newdir, to, b);
  if (ra && rb) {
    Emit(kRename, -1, 0, 0, ra, rb, NULL, 0, 0);
  } else if (ra || rb) {
    // Only moves within the folder are modelled.
    fprintf(stderr, "powerloss recorder: a rename across the root's edge is not modelled\n");
    abort();
  }
  return r;
}

int rename(const char* from, const char* to) {
  Ready();
  return LOCKED(Renamed(AT_FDCWD, from, AT_FDCWD, to, real_rename(from, to)));
}

int renameat(int olddir, const char* from, int newdir, const char* to) {
  Ready();
  return LOCKED(Renamed(olddir, from, newdir, to, real_renameat(olddir, from, newdir, to)));
}

int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned flags) {
  Ready();
  if (flags & ~(unsigned)RENAME_NOREPLACE) {
    errno = EINVAL;  // exchanges are not modelled
    return -1;
  }
  return LOCKED(
      Renamed(olddir, from, newdir, to, real_renameat2(olddir, from, newdir, to, flags)));
}

static int Named(uint32_t type, int dirfd, const char* path, int r) {
  char rel[PATH_MAX];
  if (r == 0 && g_log >= 0 && BelowRoot(dirfd, path, rel)) {
    Emit(type, -1, 0, 0, rel, NULL, NULL, 0, 0);
  }
  return r;
}

int unlink(const char* path) {
  Ready();
  return LOCKED(Named(kUnlink, AT_FDCWD, path, real_unlink(path)));
}

int unlinkat(int dirfd, const char* path, int flags) {
  Ready();
  return LOCKED(Named((flags & AT_REMOVEDIR) ? kRmdir : kUnlink, dirfd, path,
                      real_unlinkat(dirfd, path, flags)));
}

int mkdir(const char* path, mode_t mode) {
  Ready();
  return LOCKED(Named(kMkdir, AT_FDCWD, path, real_mkdir(path, mode)));
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  Ready();
  return LOCKED(Named(kMkdir, dirfd, path, real_mkdirat(dirfd, path, mode)));
}

int rmdir(const char* path) {
  Ready();
  return LOCKED(Named(kRmdir, AT_FDCWD, path, real_rmdir(path)));
}

/*
 * Gives processes of one user three shared things: a private runtime folder, mutexes built on
 * flock, and a one-slot channel for debug lines. Both the mutex files and the channel names derive
 * from the runtime folder, so processes meet only when they resolve the same folder. On the
 * channel a viewer creates shared memory and two semaphores, and writers open them anew for each
 * line. A line moves by handing a token round: the writer takes buffer-ready, fills the buffer and
 * posts data-ready; the viewer takes data-ready, copies the line out and posts buffer-ready.
 */
#include "platform/ipc.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>


namespace nimbal::platform {
namespace {

// The viewer's process id sits at the end of the shared buffer, past any
// record, so a writer can tell a live viewer from objects a crashed viewer
// left behind and never waits on those.
constexpr size_t kViewerPidOffset = kDebugBufferSize - 4;

// Stores the low byte first whatever the host order, so 0x01020304 becomes 04 03 02 01. GetLe32 is
// the exact inverse.
void PutLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t GetLe32(const unsigned char* p) {
  // Each byte is widened to uint32_t before shifting; left as a promoted int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool ProcessAlive(uint32_t pid) {
  // A freshly sized buffer reads as pid 0 until Open stores the viewer's id. Passing 0 on would
  // make kill test the caller's own process group and succeed.
  if (pid == 0) return false;
  // Signal 0 delivers nothing and only checks that the process exists. EPERM also means it exists,
  // but belongs to someone this process may not signal.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Turns a relative timeout into the absolute CLOCK_REALTIME time that sem_timedwait expects. With
// 1500 ms at 10.7 s, the sums are 11 s and 1,200,000,000 ns, which carry over to 12 s and
// 200,000,000 ns; a tv_nsec of a full second or more would be rejected with EINVAL.
struct timespec Deadline(int timeout_ms) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

bool TimedWait(sem_t* sem, int timeout_ms) {
  // Computed once, outside the loop, so signals that interrupt the wait cannot stretch the total
  // time.
  struct timespec ts = Deadline(timeout_ms);
  for (;;) {
    if (sem_timedwait(sem, &ts) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// 32-bit FNV-1a: XOR first, then multiply, with unsigned wraparound. Writers and viewers must
// compute the same value, or they look for objects under different names.
uint32_t Fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::string RuntimeFolder() {
  std::string folder;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored, since it would name a different folder in each working directory.
  if (xdg != nullptr && *xdg == '/') {
    folder = std::string(xdg) + "/nimbal";
  } else {
    folder = "/tmp/nimbal-" + std::to_string(::getuid());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno == EEXIST) {
    // Refuse a folder that another user could have planted.
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link fails the directory test even when it
    // points to a folder of this user.
    if (::lstat(folder.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())) {
      folder = "/tmp/nimbal-" + std::to_string(::getuid()) + "-" + std::to_string(::getpid());
      ::mkdir(folder.c_str(), 0700);
    } else {
      ::chmod(folder.c_str(), 0700);
    }
  }
  return folder;
}

// ---- NamedMutex ------------------------------------------------------------

NamedMutex::NamedMutex(std::string_view name) {
  std::string safe;
  // The name has to stay a single file name inside the runtime folder. As a result "a/b" and "a_b"
  // share one lock file.
  for (char c : name) safe.push_back(c == '/' || c == '\\' ? '_' : c);
  path_ = RuntimeFolder() + "/" + safe + ".lock";
}

NamedMutex::~NamedMutex() { Unlock(); }

bool NamedMutex::TryLock() {
  // Holding is not counted: locking again returns true at once, and a single Unlock releases the
  // mutex.
  if (held_) return true;
  // O_CLOEXEC matters because a flock lasts as long as any descriptor of the same open file; a
  // program started by exec would otherwise keep the lock alive.
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    held_ = true;
    return true;
  }
  return false;
}

bool NamedMutex::Lock(int timeout_ms) {
  if (held_) return true;
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  if (timeout_ms < 0) {
    // The blocking flock can be interrupted by a signal, in which case the wait simply starts
    // over.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    held_ = true;
    return true;
  }
  // flock has no timed form, so the lock is polled every 5 ms. The attempt comes before the
  // deadline check, so a timeout of 0 still tries once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void NamedMutex::Unlock() {
  if (fd_ >= 0) {
    ::close(fd_);  // releases the flock
    // The lock file itself stays on disk. If it were removed, one process could hold a lock on the
    // deleted file while another locks a new file of the same path.
    fd_ = -1;
  }
  held_ = false;
}

// ---- Debug channel ---------------------------------------------------------

namespace {

DebugChannelNames ChannelNamesFor(const std::string& runtime_folder) {
  // The longest suffix is 20 characters, from two dots, ten digits of user id and eight hex
  // digits, so it fits with its NUL.
  char suffix[48];
  std::snprintf(suffix, sizeof(suffix), ".%u.%08x", static_cast<unsigned>(::getuid()),
                Fnv1a(runtime_folder));
  return {std::string("/DEBUGLOG_BUFFER_READY") + suffix,
          std::string("/DEBUGLOG_DATA_READY") + suffix, std::string("/DEBUGLOG_BUFFER") + suffix};
}

// The runtime folder a viewer of this user names its channel by, when there
// is one: the folder RuntimeFolder() would give, without creating it or
// resetting its mode. Every trace line asks, so it must stay cheap and must
// not write to the file system. A folder that is missing has no viewer; in
// place of one that is not this user's own, RuntimeFolder() gives a folder
// of this process.
std::optional<std::string> ExistingRuntimeFolder() {
  std::string folder;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const uid_t uid = ::getuid();
  if (xdg != nullptr && *xdg == '/') {
    folder = std::string(xdg) + "/nimbal";
  } else {
    folder = "/tmp/nimbal-" + std::to_string(uid);
  }
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    folder = "/tmp/nimbal-" + std::to_string(uid) + "-" + std::to_string(::getpid());
    // The per-process folder exists only if RuntimeFolder() has already created it in this
    // process.
    if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  }
  return folder;
}

}  // namespace

DebugChannelNames CurrentDebugChannelNames() { return ChannelNamesFor(RuntimeFolder()); }

bool SendDebugLine(std::string_view line, int wait_ms, bool* absent) {
  if (absent != nullptr) *absent = true;
  const std::optional<std::string> folder = ExistingRuntimeFolder();
  if (!folder) return false;  // no viewer
  const DebugChannelNames names = ChannelNamesFor(*folder);
  // Opened without O_CREAT, so a writer cannot bring the channel into being. This semaphore is the
  // one a viewer creates last, which makes it the test for `absent`.
  sem_t* buffer_ready = sem_open(names.buffer_ready.c_str(), O_RDWR);
  if (buffer_ready == SEM_FAILED) return false;  // no viewer
  if (absent != nullptr) *absent = false;
  sem_t* data_ready = sem_open(names.data_ready.c_str(), O_RDWR);
  if (data_ready == SEM_FAILED) {
    sem_close(buffer_ready);
    return false;
  }
  bool sent = false;
  int fd = shm_open(names.buffer.c_str(), O_RDWR, 0600);
  void* view = MAP_FAILED;
  if (fd >= 0) {
    view = mmap(nullptr, kDebugBufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
  }
  if (view != MAP_FAILED) {
    auto* bytes = static_cast<unsigned char*>(view);
    uint32_t viewer = GetLe32(bytes + kViewerPidOffset);
    // The pid is checked first, so objects of a dead viewer cost no waiting. A successful wait
    // takes the single token, and the buffer belongs to this writer until data_ready is posted.
    if (ProcessAlive(viewer) && TimedWait(buffer_ready, wait_ms)) {
      PutLe32(bytes, static_cast<uint32_t>(::getpid()));
      // Longer lines are cut, not split: 2000 characters become 1024, with the NUL at offset 1028,
      // far below the viewer's pid at 4092.
      size_t n = line.size() < kDebugLineMax ? line.size() : kDebugLineMax;
      std::memcpy(bytes + 4, line.data(), n);
      bytes[4 + n] = '\0';
      sem_post(data_ready);
      sent = true;
    }
    munmap(view, kDebugBufferSize);
  }
  sem_close(data_ready);
  sem_close(buffer_ready);
  return sent;
}

DebugChannelViewer::~DebugChannelViewer() { Close(); }

bool DebugChannelViewer::Open() {
  names_ = CurrentDebugChannelNames();
  // Objects of an earlier viewer that did not end cleanly are replaced.
  sem_unlink(names_.buffer_ready.c_str());
  sem_unlink(names_.data_ready.c_str());
  shm_unlink(names_.buffer.c_str());
  mode_t old = umask(077);
  int fd = shm_open(names_.buffer.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  sem_t* data_ready = sem_open(names_.data_ready.c_str(), O_CREAT | O_EXCL, 0600, 0);
  umask(old);
  if (fd < 0 || data_ready == SEM_FAILED) {
    // Saved first because the cleanup calls may overwrite the errno that the caller is to see.
    int e = errno;
    if (fd >= 0) ::close(fd);
    if (data_ready != SEM_FAILED) sem_close(data_ready);
    Close();
    errno = e;
    return false;
  }
  data_ready_ = data_ready;
  // A new shared memory object has length zero; this gives it its size, filled with zeros.
  if (ftruncate(fd, kDebugBufferSize) != 0) {
    int e = errno;
    ::close(fd);
    Close();
    errno = e;
    return false;
  }
  void* view = mmap(nullptr, kDebugBufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (view == MAP_FAILED) {
    int e = errno;
    Close();
    errno = e;
    return false;
  }
  view_ = static_cast<unsigned char*>(view);
  PutLe32(view_ + kViewerPidOffset, static_cast<uint32_t>(::getpid()));
  // The buffer-ready semaphore is created last: its existence is what tells
  // a writer that a viewer is there, so everything else must be in place.
  old = umask(077);
  // The initial count of 1 is the free-buffer token, so the first writer gets through without
  // waiting, while data_ready starts at 0 because no record exists yet.
  sem_t* buffer_ready = sem_open(names_.buffer_ready.c_str(), O_CREAT | O_EXCL, 0600, 1);
  umask(old);
  if (buffer_ready == SEM_FAILED) {
    int e = errno;
    Close();
    errno = e;
    return false;
  }
  buffer_ready_ = buffer_ready;
  return true;
}

bool DebugChannelViewer::Receive(int timeout_ms, uint32_t* pid, std::string* line) {
  if (data_ready_ == nullptr || view_ == nullptr) return false;
  if (!TimedWait(static_cast<sem_t*>(data_ready_), timeout_ms)) return false;
  *pid = GetLe32(view_);
  const char* text = reinterpret_cast<const char*>(view_ + 4);
  // The text is copied before buffer_ready is posted, since the next writer may overwrite it right
  // after. The bound keeps the scan inside the record area even if no NUL is found.
  line->assign(text, strnlen(text, kDebugLineMax + 1));
  sem_post(static_cast<sem_t*>(buffer_ready_));
  return true;
}

void DebugChannelViewer::Close() {
  // Each handle is tested on its own because Open also calls this after failing partway, when just
  // some of them are set.
  if (buffer_ready_ != nullptr) {
    sem_close(static_cast<sem_t*>(buffer_ready_));
    buffer_ready_ = nullptr;
  }
  if (data_ready_ != nullptr) {
    sem_close(static_cast<sem_t*>(data_ready_));
    data_ready_ = nullptr;
  }
  if (view_ != nullptr) {
    munmap(view_, kDebugBufferSize);
    view_ = nullptr;
  }
  // The names are empty when Open was never called, and then there is nothing to unlink.
  if (!names_.buffer.empty()) {
    sem_unlink(names_.buffer_ready.c_str());
    sem_unlink(names_.data_ready.c_str());
    shm_unlink(names_.buffer.c_str());
  }
}

}  // namespace nimbal::platform

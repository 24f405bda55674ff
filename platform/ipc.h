// Named objects shared between processes of one user: mutexes and the
// debug-log channel.
//
// Named mutexes are flocks on files in a private runtime folder
// ($XDG_RUNTIME_DIR/nimbal, else /tmp/nimbal-<uid>, mode 0700), so the
// system releases them when their process dies. The debug-log channel is
// POSIX shared memory plus two named semaphores, all mode 0600; their names
// carry the user id and a hash of the runtime folder, so separate users (and
// tests with separate runtime folders) never meet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbal::platform {

// The private runtime folder (host path), created 0700 on first use.
[[nodiscard]] std::string RuntimeFolder();

// A mutex named across the processes of this user.
class NamedMutex {
 public:
  explicit NamedMutex(std::string_view name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits up to timeout_ms (negative: for ever). True when acquired.
  [[nodiscard]] bool Lock(int timeout_ms = -1);
  // True when acquired without waiting (single-instance checks).
  [[nodiscard]] bool TryLock();
  void Unlock();
  [[nodiscard]] bool held() const { return held_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool held_ = false;
};

// The debug-log channel.
inline constexpr size_t kDebugBufferSize = 4096;
inline constexpr size_t kDebugLineMax = 1024;  // characters before the NUL

// The names of the channel objects for this user and runtime folder.
struct DebugChannelNames {
  std::string buffer_ready;  // semaphore the viewer posts when it takes a line
  std::string data_ready;    // semaphore the writer posts after a line
  std::string buffer;        // shared memory of kDebugBufferSize bytes
};
[[nodiscard]] DebugChannelNames CurrentDebugChannelNames();

// Writer side: sends one line when a viewer runs. Waits at most wait_ms for
// the viewer to take the previous line; returns false (line not sent) when no
// viewer runs, it does not answer in time, or an object is missing. With
// `absent` given, it is set when the line was not sent because no viewer's
// objects exist at all (as opposed to a viewer that did not answer).
bool SendDebugLine(std::string_view line, int wait_ms, bool* absent = nullptr);

// Viewer side: creates the channel objects and receives records.
class DebugChannelViewer {
 public:
  DebugChannelViewer() = default;
  ~DebugChannelViewer();
  DebugChannelViewer(const DebugChannelViewer&) = delete;
  DebugChannelViewer& operator=(const DebugChannelViewer&) = delete;

  // Creates the objects and signals that the buffer is free. False with errno
  // set when they cannot be created.
  [[nodiscard]] bool Open();
  // Waits up to timeout_ms for a record. True with the writer's process id and
  // line (newline included) when one arrived.
  [[nodiscard]] bool Receive(int timeout_ms, uint32_t* pid, std::string* line);
  // Removes the objects; later writers find no viewer.
  void Close();

 private:
  void* buffer_ready_ = nullptr;  // sem_t*
  void* data_ready_ = nullptr;
  unsigned char* view_ = nullptr;
  DebugChannelNames names_;
};

}  // namespace nimbal::platform

// Helpers shared by the fuzz targets: slicing one input into the values a
// target needs, a check that fails loudly, and a private program folder for
// the trace the code under test writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/testing/temp_dir.h"

namespace nimbal::fuzzing {

// Takes values off the front of the input. When it runs out, numbers are 0
// and texts are short: every input is a valid call.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size) {}

  uint8_t Byte() {
    if (rest_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  int32_t Int32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return static_cast<int32_t>(v);
  }
  // Up to n bytes.
  std::string Bytes(size_t n) {
    n = n < rest_.size() ? n : rest_.size();
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return out;
  }
  // A piece whose length (0..max_length) is the next byte, scaled.
  std::string Piece(size_t max_length = 255) { return Bytes(Byte() % (max_length + 1)); }
  // Everything up to the next zero byte (which is consumed), or the rest.
  std::string UntilZero() {
    size_t end = rest_.find('\0');
    std::string out(rest_.substr(0, end));
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return out;
  }
  std::string Rest() {
    std::string out(rest_);
    rest_ = {};
    return out;
  }
  [[nodiscard]] bool empty() const { return rest_.empty(); }
  [[nodiscard]] size_t size() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

// A property of the code under test that the input broke: reported and
// turned into a crash, so libFuzzer keeps the input and the replay fails.
[[noreturn]] inline void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}
#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::nimbal::fuzzing::CheckFailed(#cond, __FILE__, __LINE__))

// Gives the process its own program and runtime folders (removed at exit),
// so the trace and the files the code under test writes stay out of the
// user's. Returns the program folder.
inline const std::string& UseSandboxFolders() {
  static nimbal::testing::TempDir program;
  static nimbal::testing::TempDir runtime;
  static const bool set = [] {
    setenv("NIMBAL_PROGRAM_DIR", program.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    return true;
  }();
  (void)set;
  return program.path();
}

}  // namespace nimbal::fuzzing

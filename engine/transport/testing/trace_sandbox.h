// Gives a test program its own program folder (and runtime folder), so the
// support trace that the code under test writes lands in a private
// temporary folder: <folder>/NimbalE/ITraceFile.txt while no UserName.txt
// exists there.
//
// Use once per test program:
//   static auto* const kSandbox = ::testing::AddGlobalTestEnvironment(
//       new nimbal::transport::testing::TraceSandbox);
#pragma once

#include <cstdlib>
#include <string>

#include "engine/logging/trace.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal::transport::testing {

class TraceSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("NIMBAL_PROGRAM_DIR", program_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ReopenTraceFile();
  }
  // The trace written so far in this process.
  static std::string TraceText() {
    const char* folder = std::getenv("NIMBAL_PROGRAM_DIR");
    std::ifstream in(std::string(folder ? folder : ".") + "/NimbalE/ITraceFile.txt",
                     std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  nimbal::testing::TempDir program_;
  nimbal::testing::TempDir runtime_;
};

}  // namespace nimbal::transport::testing
